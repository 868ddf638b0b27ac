#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace corvane::base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(msg);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error Error::FromErrno(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string what(op);
  what += ' ';
  what += path;
  return FromErrno(what, errnum);
}

}  // namespace corvane::base
