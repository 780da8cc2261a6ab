#pragma once
// A failed model download as the user is told of it: what went wrong in their words (no
// connection, a server that could not be reached, a full disk, a file that is not the one
// expected), chosen by the failure's code. The technical text goes to the log, never here.

#include <string>

#include "utils/result.h"

namespace velto::models {

// "Could not download <name>: <why>", by the failure's code; a code with no words of its own
// gets "Could not download <name>. The log has the details."
std::string download_failure_text(ErrorCode code, const std::string& model_name);

// Whether the same download, tried again a few seconds later, may succeed: a server that did not
// answer in time, or failed for now (a 5xx, a refused or broken connection). No network, a file
// the server does not have, a request it refuses, a full disk or a file that is not the one
// expected stay as they are until the user does something.
bool download_may_recover(ErrorCode code);

// The error a download command answers and announces: the text above, the failure's code kept.
// `technical` (the failure as the transfer saw it) is logged with the model's id.
Error user_download_error(const Error& technical, const std::string& model_id, const std::string& model_name);

}  // namespace velto::models
