/*
 * Turns operating-system errors into the application's Error, with a text for people and a code
 * for callers. errno_error and error_from both take the code from error_code_from_errno and build
 * the text with with_prefix, so one errno value gets the same code by either route.
 */
#include "utils/result.h"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace velto {

std::string_view error_code_name(ErrorCode code) {
  // With no default, compilers that check switches over enums can report an enumerator without a
  // name. The return after the switch covers values outside the enum.
  switch (code) {
    case ErrorCode::Unknown: return "unknown";
    case ErrorCode::InvalidArgument: return "invalid argument";
    case ErrorCode::NotFound: return "not found";
    case ErrorCode::PermissionDenied: return "permission denied";
    case ErrorCode::Unavailable: return "unavailable";
    case ErrorCode::Busy: return "busy";
    case ErrorCode::Cancelled: return "cancelled";
    case ErrorCode::TimedOut: return "timed out";
    case ErrorCode::Io: return "i/o error";
    case ErrorCode::Corrupt: return "corrupt";
    case ErrorCode::Unsupported: return "unsupported";
    case ErrorCode::OutOfMemory: return "out of memory";
    case ErrorCode::Incomplete: return "incomplete";
    case ErrorCode::Internal: return "internal";
    case ErrorCode::NoNetwork: return "no network";
    case ErrorCode::NoSpace: return "no space";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) { return out << error_code_name(code); }

ErrorCode error_code_from_errno(int err) {
  switch (err) {
    case 0: return ErrorCode::Unknown;
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    case ESRCH: return ErrorCode::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorCode::PermissionDenied;
    case EBUSY:
    case ETXTBSY: return ErrorCode::Busy;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
    case E2BIG: return ErrorCode::InvalidArgument;
    case ENOMEM: return ErrorCode::OutOfMemory;
    case ETIMEDOUT: return ErrorCode::TimedOut;
    case ECANCELED: return ErrorCode::Cancelled;
    // These two concern this computer's own network. A single host that is unreachable or refuses
    // is Unavailable instead.
    case ENETUNREACH:
    case ENETDOWN: return ErrorCode::NoNetwork;
    case ENOSPC:
    case EDQUOT: return ErrorCode::NoSpace;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case EPIPE:
    // EWOULDBLOCK has the same value on Linux, so a label for it would be a duplicate and not
    // compile; it is covered here.
    case EAGAIN: return ErrorCode::Unavailable;
    case ENOSYS:
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT: return ErrorCode::Unsupported;
    default: return ErrorCode::Io;
  }
}

namespace {
std::string with_prefix(std::string_view context, std::string text) {
  // Without this an empty context would leave a leading ": " before the text.
  if (context.empty()) return text;
  return std::string(context) + ": " + text;
}
}  // namespace

// strerror may reuse its buffer on a later call; the text is copied into a std::string before
// with_prefix runs.
Error errno_error(int err, std::string_view context) {
  return Error{with_prefix(context, std::strerror(err)), error_code_from_errno(err)};
}

Error error_from(const std::error_code& ec, std::string_view context) {
  ErrorCode code = ErrorCode::Io;
  // A value is an errno only in these two categories. In another one, 2 need not mean ENOENT, so
  // such errors keep their message and stay Io.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    code = error_code_from_errno(ec.value());
  return Error{with_prefix(context, ec.message()), code};
}

}  // namespace velto
