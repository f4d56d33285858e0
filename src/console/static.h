// The static route: the web front end, served from the files carried inside
// the program (assets.h) for every request that no API route takes, whatever
// its method and Host header.
#pragma once

#include <httplib.h>

namespace vw::console {

// The content security policy of the front end: everything from this origin
// only, inline styles and scripts allowed (the page is one file without a
// build step), images also as data: URLs, never framed.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; frame-ancestors 'none'";

// Sets the three security headers, then answers the file that the request
// path names ("/" is index.html) with the content type of its extension, or
// 404 when no embedded file has that name.
void serveStatic(const httplib::Request& r, httplib::Response& w);

}  // namespace vw::console
