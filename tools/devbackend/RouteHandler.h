#pragma once

#include <httplib.h>

// A request handler that calls a member function of `self`.
template <class T>
httplib::Server::Handler routeTo(T* self, void (T::*method)(const httplib::Request&, httplib::Response&))
{
    return [self, method](const httplib::Request& req, httplib::Response& res) { (self->*method)(req, res); };
}
