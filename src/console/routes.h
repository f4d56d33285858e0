// Routes of the console: what one entry of the route table is, and how a
// handler of a route group becomes one.
//
// The console's handlers live in small route groups (sessions, tasks,
// restore, jobs, folders, settings, ...): each a class that takes only what
// its handlers use and offers them as methods hX(request, response). The one
// route table, Server::routes() in server.cpp, names every path, whether it
// needs login and the group method that answers it.
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

namespace vw::console {

using HandlerFn = std::function<void(const httplib::Request&, httplib::Response&)>;

// One entry of the route table.
struct Route {
  std::string path;  // matched exactly, case included; the query takes no part
  bool login;        // the route needs a logged-in session
  HandlerFn handler;
};

// The handler that calls group.*h. The group must outlive the handler.
template <class Group>
HandlerFn on(Group& group, void (Group::*h)(const httplib::Request&, httplib::Response&)) {
  return [&group, h](const httplib::Request& r, httplib::Response& w) { (group.*h)(r, w); };
}

}  // namespace vw::console
