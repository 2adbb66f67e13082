/*
 * Builds and inspects Error values and renders errorf-style formats. Causes live in a shared
 * vector that is copied before it is extended, so copies of an error never see each other's
 * changes. Kind and errno lookups walk the causes depth first. render walks the format once,
 * taking arguments in order, and format turns every %w argument that holds an error into a cause.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace tesk {

namespace {

// One shared empty vector keeps causes_ non-null for every error, so is, sysErrno and hasErrno
// dereference it without a check.
const std::shared_ptr<std::vector<Error>>& noCauses() {
  static const auto empty = std::make_shared<std::vector<Error>>();
  return empty;
}

std::string errnoText(int err) {
  char buf[128];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // Only the first letter is lower-cased, and not when the second letter is also a capital. "File
  // exists" becomes "file exists", while a leading acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error::Error(std::string message) : message_(std::move(message)), causes_(noCauses()) {}

Error Error::of(const ErrorKind& kind) {
  Error e(kind.text);
  e.kind_ = &kind;
  return e;
}

Error Error::fromErrno(int err) {
  Error e(errnoText(err));
  e.errno_ = err;
  return e;
}

Error Error::path(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::syscall(std::string_view name, int err) {
  std::string msg;
  msg.append(name).append(": ").append(errnoText(err));
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

std::optional<Error> Error::join(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return std::move(errors.front());
  std::string msg;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) msg.push_back('\n');
    msg += errors[i].message();
  }
  Error e(std::move(msg));
  e.causes_ = std::make_shared<std::vector<Error>>(std::move(errors));
  // The joined errors become causes, so is and hasErrno still find their kinds and errnos.
  e.join_ = true;
  return e;
}

std::optional<Error> Error::joinPresent(std::vector<std::optional<Error>> errors) {
  std::vector<Error> present;
  for (auto& e : errors) {
    if (e) present.push_back(std::move(*e));
  }
  return join(std::move(present));
}

bool Error::is(const ErrorKind& kind) const noexcept {
  if (kind_ == &kind) return true;
  for (const auto& c : *causes_) {
    if (c.is(kind)) return true;
  }
  return false;
}

int Error::sysErrno() const noexcept {
  if (errno_ != 0) return errno_;
  for (const auto& c : *causes_) {
    if (int e = c.sysErrno()) return e;
  }
  return 0;
}

bool Error::hasErrno(int err) const noexcept {
  if (errno_ == err) return true;
  for (const auto& c : *causes_) {
    if (c.hasErrno(err)) return true;
  }
  return false;
}

Error Error::withKind(const ErrorKind& kind) && {
  kind_ = &kind;
  return std::move(*this);
}

Error Error::withErrno(int err) && {
  errno_ = err;
  return std::move(*this);
}

Error Error::wrapping(Error cause) && {
  // This is copy-on-write: other errors sharing the old vector keep their causes unchanged.
  auto next = std::make_shared<std::vector<Error>>(*causes_);
  next->push_back(std::move(cause));
  causes_ = std::move(next);
  return std::move(*this);
}

bool isNotExist(const Error& e) noexcept { return e.hasErrno(ENOENT); }
bool isExist(const Error& e) noexcept { return e.hasErrno(EEXIST) || e.hasErrno(ENOTEMPTY); }

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Valid multi-byte UTF-8 sequences pass through unchanged.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    // A sequence passes only when it fits in the string and every continuation byte has the form
    // 10xxxxxx. Otherwise its lead byte is escaped below.
    if (c >= 0x80 && len > 1 && i + len <= s.size()) {
      bool ok = true;
      for (size_t k = 1; k < len; ++k) ok = ok && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Other control bytes, DEL and bytes outside a passed sequence print as two lower-case hex
        // digits, so byte 0x1b gives \x1b.
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

namespace detail {

FmtArg toFmtArg(const Error& e) {
  FmtArg a;
  a.text = e.message();
  a.quoted = quote(a.text);
  // The error is kept so that a %w verb can attach it as a cause.
  a.error = e;
  return a;
}

FmtArg toFmtArg(const std::optional<Error>& e) {
  if (e) return toFmtArg(*e);
  FmtArg a;
  // No error is kept here, so %w of an absent error prints <nil> and wraps nothing.
  a.text = "<nil>";
  return a;
}

FmtArg toFmtArg(std::string_view s) {
  FmtArg a;
  a.text = std::string(s);
  a.quoted = quote(s);
  return a;
}
FmtArg toFmtArg(const std::string& s) { return toFmtArg(std::string_view(s)); }
FmtArg toFmtArg(const char* s) { return toFmtArg(std::string_view(s)); }
FmtArg toFmtArg(bool b) {
  FmtArg a;
  a.text = b ? "true" : "false";
  return a;
}

namespace {

std::string padded(std::string digits, bool neg, size_t width, bool zero) {
  std::string body = neg ? "-" + digits : digits;
  if (body.size() >= width) return body;
  // Zeros go between the sign and the digits. With width 5, -42 gives "-0042", while space padding
  // gives "  -42".
  if (zero) return (neg ? "-" : "") + std::string(width - body.size(), '0') + digits;
  return std::string(width - body.size(), ' ') + body;
}

std::string render(std::string_view fmt, std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    // This is checked before any flags, so "%%" prints one percent sign and uses no argument.
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    bool zero = false;
    size_t width = 0;
    size_t j = i + 1;
    if (j < fmt.size() && fmt[j] == '0') {
      zero = true;
      ++j;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + static_cast<size_t>(fmt[j++] - '0');
    // A format that ends inside a verb, or a verb with no argument left, is copied as written, so
    // "%d" without arguments prints "%d".
    if (j >= fmt.size() || next >= args.size()) {
      out.append(fmt.substr(i, j - i + 1));
      i = j;
      continue;
    }
    const char verb = fmt[j];
    FmtArg& a = args[next++];
    switch (verb) {
      case 'w':
        out += a.text;
        // Only %w records the error; %v and %s print the same message without wrapping it.
        if (wrapped && a.error) wrapped->push_back(*a.error);
        break;
      case 'q':
        // Strings and errors carry a quoted form made by toFmtArg. Integers, bools and <nil> have
        // none, so they are quoted from their text.
        out += a.quoted.empty() ? quote(a.text) : a.quoted;
        break;
      case 'd':
        if (a.isInteger) {
          const bool neg = a.integer < 0;
          // Negating in unsigned arithmetic gives the magnitude of LLONG_MIN without overflow.
          const unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(a.integer) : static_cast<unsigned long long>(a.integer);
          out += padded(std::to_string(mag), neg, width, zero);
        } else {
          out += a.text;
        }
        break;
      case 'o':
        if (a.isInteger) {
          // A negative value prints as the octal of its wrapped unsigned value. 420 gives 644, and
          // "%04o" of 420 gives "0644".
          unsigned long long v = static_cast<unsigned long long>(a.integer);
          std::string digits;
          do {
            digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
            v >>= 3;
          } while (v);
          out += padded(digits, false, width, zero);
        } else {
          out += a.text;
        }
        break;
      default:  // 's', 'v'
        out += a.text;
    }
    // This moves past the verb character; the loop's increment then steps to the next one.
    i = j;
  }
  return out;
}

}  // namespace

Error format(std::string_view fmt, std::vector<FmtArg> args) {
  std::vector<Error> wrapped;
  Error e(render(fmt, args, &wrapped));
  // Each %w error becomes a cause, in the order its verb appears in the format.
  for (auto& w : wrapped) e = std::move(e).wrapping(std::move(w));
  return e;
}

// The same rendering, without collecting causes, for plain text.
std::string formatText(std::string_view fmt, std::vector<FmtArg> args) { return render(fmt, args, nullptr); }

}  // namespace detail

}  // namespace tesk
