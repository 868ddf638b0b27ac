// A stand-in for the TLS module of another build: the version it exports is
// not the daemon's, and it has no entry point. The loader must refuse it.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" __attribute__((visibility("default"))) const char corvane_tls_version[] = "0.0.0-another-build";
