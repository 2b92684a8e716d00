/*
 * Wraps a route table so that its head and body handlers see requests carrying the connection's
 * two endpoints. The endpoints are read from the socket once, and the wrapper keeps no reference
 * to the socket afterwards.
 */
#include "service/hub/http/connection_caller.hpp"

#include <algorithm>
#include <utility>

namespace marrowfen::hub {

namespace {

IpEndpoint endpoint_of(const boost::asio::ip::tcp::endpoint& endpoint) {
    IpEndpoint converted;
    converted.port = endpoint.port();
    const boost::asio::ip::address address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), converted.address.begin());
    } else {
        converted.v6 = true;
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), converted.address.begin());
    }
    return converted;
}

}  // namespace

SharedRoutes routes_naming_caller(SharedRoutes routes, const boost::asio::ip::tcp::socket& socket) {
    // With error codes, a failed lookup falls back to the unwrapped routes instead of throwing.
    boost::system::error_code local_failed;
    boost::system::error_code peer_failed;
    const auto local = socket.local_endpoint(local_failed);
    const auto peer = socket.remote_endpoint(peer_failed);
    if (local_failed || peer_failed) return routes;  // a client already gone: its lines say "caller unknown"
    auto caller = std::make_shared<const ConnectionCaller>(endpoint_of(local), endpoint_of(peer));
    // Both lambdas share ownership of the inner table, keeping it alive as long as the wrapper.
    Routes named{.route_head =
                     [inner = routes, caller](const RequestHead& head) {
                         // The head is const, so the caller goes on a copy that ends with this
                         // call.
                         RequestHead with_caller = head;
                         with_caller.caller = caller;
                         return inner->route_head(with_caller);
                     },
                 .route_body =
                     [inner = routes, caller](const RequestHead& head, std::string_view body) {
                         RequestHead with_caller = head;
                         with_caller.caller = caller;
                         return inner->route_body(with_caller, body);
                     },
                 .blocking = routes->blocking,
                 .blocking_owner = routes->blocking_owner};
    return std::make_shared<const Routes>(std::move(named));
}

}  // namespace marrowfen::hub
