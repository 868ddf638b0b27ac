// Parses an AsyncAPI document with @asyncapi/parser and prints, as one JSON
// object on stdout, its diagnostics and the examples of every message, each
// with the action of the operations that carry it ("send" or "receive").
// Exit status: 0 when the document has no diagnostic of error severity,
// 1 otherwise, 2 on bad usage.
//
//   node parse_asyncapi.js PARSER_MODULES_DIR DOCUMENT
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [modules, doc] = process.argv.slice(2);
  if (!modules || !doc) {
    process.stderr.write('usage: node parse_asyncapi.js PARSER_MODULES_DIR DOCUMENT\n');
    process.exit(2);
  }
  const { Parser, DiagnosticSeverity } = require(path.join(modules, '@asyncapi/parser'));
  const parser = new Parser();
  const { document, diagnostics } = await parser.parse(fs.readFileSync(doc, 'utf8'));
  const out = {
    diagnostics: diagnostics.map((d) => ({
      severity: d.severity, code: String(d.code), message: d.message, path: d.path.join('.'),
    })),
    errors: diagnostics.filter((d) => d.severity === DiagnosticSeverity.Error).length,
    version: null,
    messages: [],
  };
  if (document) {
    out.version = document.version();
    for (const op of document.operations()) {
      for (const m of op.messages()) {
        out.messages.push({
          operation: op.id(),
          action: op.action(),
          message: m.id(),
          schema: m.payload() ? m.payload().json() : null,
          examples: m.examples().all().map((e) => e.json()),
          agentLines: m.json()['x-agent-lines'] || {},
        });
      }
    }
  }
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(out.errors === 0 && document ? 0 : 1);
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
