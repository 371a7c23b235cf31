// The short names the network pieces share for Asio, Beast, the request and
// response types and the clock of their deadlines.
#pragma once

#include "http_handling.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace navo {
namespace in_vornak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using http_handling::Request;
using http_handling::Response;
using Clock = std::chrono::steady_clock;
using Socket = tcp::socket;

}  // namespace in_vornak
}  // namespace navo
