#include "managers/model/download/download_failure.h"

#include "logging/log.h"

namespace velto::models {
namespace {

constexpr const char* kTarget = "nodra_app_lib::managers::model::download";

const char* reason(ErrorCode code) {
  switch (code) {
    case ErrorCode::NoNetwork:
      return "this computer has no internet connection. Connect and try again, or use a model file you already have.";
    case ErrorCode::Unavailable: return "the server could not be reached. Try again later.";
    case ErrorCode::TimedOut: return "the server did not answer in time. Try again later.";
    case ErrorCode::Incomplete: return "the connection broke off before the end. Try again.";
    case ErrorCode::NoSpace: return "the disk is full. Free some space and try again.";
    case ErrorCode::Corrupt: return "what arrived is not the file that was expected. Try again.";
    case ErrorCode::NotFound: return "the server no longer has this model's file.";
    case ErrorCode::PermissionDenied: return "Velto may not write to its models folder.";
    case ErrorCode::Io: return "the file could not be written to the disk.";
    case ErrorCode::Busy: return "another download of it is still running.";
    default: return nullptr;
  }
}

}  // namespace

std::string download_failure_text(ErrorCode code, const std::string& model_name) {
  if (const char* why = reason(code)) return "Could not download " + model_name + ": " + why;
  return "Could not download " + model_name + ". The log has the details.";
}

bool download_may_recover(ErrorCode code) { return code == ErrorCode::TimedOut || code == ErrorCode::Unavailable; }

Error user_download_error(const Error& technical, const std::string& model_id, const std::string& model_name) {
  log::error(kTarget, "Download of {} failed ({}): {}", model_id, error_code_name(technical.code), technical.message);
  return Error{download_failure_text(technical.code, model_name), technical.code};
}

}  // namespace velto::models
