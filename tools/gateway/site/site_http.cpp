// The site file's [http]: where the pages, metrics and API listen, and their web config.
#include "tools/gateway/site/site_reader.h"

#include "tools/common/option_parser.h"

namespace gateway {

// Fills the site's HttpSetting from the [http] table and splits a HOST:PORT text for it. An absent
// or empty listen skips ParseListen, so the host and port already in the setting stay.
bool ReadHttpTable(SiteReader* reader, const toml::table& table) {
  if (!reader->OnlyKeys(table, "http.", {"listen", "web_config"})) return false;
  if (!reader->String(table, "http.", "web_config", &reader->site()->http.webConfig, false))
    return false;
  std::string listen;
  if (!reader->String(table, "http.", "listen", &listen, false)) return false;
  std::string why;
  if (!listen.empty() && !ParseListen(listen, &reader->site()->http, &why))
    return reader->Fail(table.get("listen"), "http.listen", why);
  return true;
}

bool ParseListen(const std::string& text, HttpSetting* http, std::string* error) {
  // The last colon parts host and port, so an IPv6 host keeps its own: "[::1]:8080" splits at 5
  // and, without its brackets, gives "::1" and 8080.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "'" + text + "' is not HOST:PORT";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  long long port = 0;
  if (host.empty() || !ParseWholeNumber(text.c_str() + colon + 1, 0, 65535, &port)) {
    *error = "'" + text + "' is not HOST:PORT with a port from 0 to 65535";
    return false;
  }
  // Written only after both parts pass, so a refused text leaves *http unchanged.
  http->host = host;
  http->port = static_cast<int>(port);
  return true;
}

}  // namespace gateway
