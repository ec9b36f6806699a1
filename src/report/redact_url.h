// A URL as it may be shown: a base URL can carry a name and password
// ("https://user:secret@zarn.example"), which no message, log line or
// printed output may repeat.
#pragma once

#include <string>
#include <string_view>

namespace rarada::report {

// `url` as written but without its user information (everything from after
// "scheme://" up to and with the last "@" of the authority), as
// net::Url::Redacted() shows it; unlike that, it works on any text,
// parsable or not, and keeps the rest exactly as written.
std::string RedactURL(std::string_view url);

// `text` with every occurrence of `url`'s user information replaced by
// "xxxxx" (for failure texts of lower layers that may quote the URL).
std::string ScrubUserInfo(std::string_view text, std::string_view url);

}  // namespace rarada::report
