// Errors as values.
//
// An Error has an exact message, the causes it wraps (zero, one, or several
// for formats such as "%w: decoding message: %w"), an optional kind (a
// sentinel such as errProtocol) and an optional system errno. Kinds and
// errnos are found through any depth of wrapping and through joins.
//
//   return fail(errorf("adding tun route: %w", err));
//   auto fd = TRY(openDevice());
//   TRY_WRAP(addRoute(r), "adding tun route");
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tesk {

// A sentinel kind. Identity is the object's address; the text is the message
// of the sentinel error itself. Define each kind once as an inline constant:
//   inline constexpr ErrorKind errProtocol{"netadmin: protocol error"};
struct ErrorKind {
  const char* text;
};

class [[nodiscard]] Error {
 public:
  // A plain error with exactly this message.
  explicit Error(std::string message);

  // The sentinel error of a kind: message is the kind's text.
  static Error of(const ErrorKind& kind);
  // A system error: message is the lower-case strerror text ("file exists").
  static Error fromErrno(int err);
  // "<op> <path>: <strerror>" carrying the errno, as file system calls report.
  static Error path(std::string_view op, std::string_view path, int err);
  // "<syscall>: <strerror>" carrying the errno.
  static Error syscall(std::string_view name, int err);
  // Several errors in order; messages one per line. A join of one error is
  // that error; a join of none is not an error (nullopt).
  static std::optional<Error> join(std::vector<Error> errors);
  static std::optional<Error> joinPresent(std::vector<std::optional<Error>> errors);

  const std::string& message() const noexcept { return message_; }
  // Kind attached to this error itself (not its causes).
  const ErrorKind* kind() const noexcept { return kind_; }
  const std::vector<Error>& causes() const noexcept { return *causes_; }
  bool isJoin() const noexcept { return join_; }

  // True when this error or any error it wraps or joins has the kind.
  bool is(const ErrorKind& kind) const noexcept;
  // The first errno found in a depth-first walk, or 0.
  int sysErrno() const noexcept;
  bool hasErrno(int err) const noexcept;

  // Builders used by errorf and by packages that attach kinds or errnos.
  Error withKind(const ErrorKind& kind) &&;
  Error withErrno(int err) &&;
  Error wrapping(Error cause) &&;

 private:
  std::string message_;
  std::shared_ptr<std::vector<Error>> causes_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  bool join_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const ErrorKind& kind) { return fail(Error::of(kind)); }

// True when the error says the file or directory does not exist / already exists.
bool isNotExist(const Error& e) noexcept;
bool isExist(const Error& e) noexcept;

// Text forms used by errorf's verbs.
std::string quote(std::string_view s);  // %q: double quotes with escapes

namespace detail {

// One formatting argument: its %v/%s/%d text and, for errors, the error.
struct FmtArg {
  std::string text;
  std::string quoted;
  long long integer = 0;
  bool isInteger = false;
  std::optional<Error> error;
};

FmtArg toFmtArg(const Error& e);
FmtArg toFmtArg(const std::optional<Error>& e);
FmtArg toFmtArg(std::string_view s);
FmtArg toFmtArg(const std::string& s);
FmtArg toFmtArg(const char* s);
FmtArg toFmtArg(bool b);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
FmtArg toFmtArg(I i) {
  FmtArg a;
  a.integer = static_cast<long long>(i);
  a.isInteger = true;
  a.text = std::to_string(i);
  return a;
}

Error format(std::string_view fmt, std::vector<FmtArg> args);
std::string formatText(std::string_view fmt, std::vector<FmtArg> args);

template <class T>
T unwrap(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void unwrap(std::expected<void, Error>&&) {}

}  // namespace detail

// Formats a message with the verbs %w (wraps an error: its message, and the
// error becomes a testable cause), %v (an error's message or a value's plain
// text), %s, %d, %q and %04o; %% prints a percent sign.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  return detail::format(fmt, {detail::toFmtArg(args)...});
}

// The same formatting for plain text (log lines, usage text).
template <class... Args>
std::string sprintf(std::string_view fmt, const Args&... args) {
  return detail::formatText(fmt, {detail::toFmtArg(args)...});
}

}  // namespace tesk

// Yields the value of a Result expression, or returns its error from the
// enclosing function (which must return a Result or Status).
#define TRY(...)                                                         \
  ({                                                                     \
    auto tesk_try_result_ = (__VA_ARGS__);                               \
    if (!tesk_try_result_.has_value()) [[unlikely]]                      \
      return ::tesk::fail(std::move(tesk_try_result_).error());          \
    ::tesk::detail::unwrap(std::move(tesk_try_result_));                 \
  })

// Like TRY, but the returned error reads "<phrase>: <cause>" and wraps it.
#define TRY_WRAP(expr, phrase)                                           \
  ({                                                                     \
    auto tesk_try_result_ = (expr);                                      \
    if (!tesk_try_result_.has_value()) [[unlikely]]                      \
      return ::tesk::fail(::tesk::errorf(phrase ": %w",                  \
                                         std::move(tesk_try_result_).error())); \
    ::tesk::detail::unwrap(std::move(tesk_try_result_));                 \
  })
