#pragma once
// Finding the video-meeting link of a calendar event among the places calendar providers put it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notetaker/calendar/ics_reader.h"

namespace velto::calendar {

struct UrlParts {
  std::string scheme;  // ASCII lower case
  std::string host;    // ASCII lower case, may be empty
  std::string rest;    // path, query and fragment as written
};

// The first link, in property order and then left to right, that is a meeting of a supported
// service; its letter case is kept.
std::optional<std::string> find_join_url(const std::vector<IcsProperty>& properties);

std::optional<UrlParts> split_url(std::string_view text);
std::string trim_link_end(std::string_view link);
std::string strip_html(std::string_view text);
std::string decode_entities(std::string_view text);
// The target of a web-search redirect link (".../url?q=<target>"), if it is one.
std::optional<std::string> unwrap_redirect_link(std::string_view link);
bool is_meeting_link(const UrlParts& parts);

}  // namespace velto::calendar
