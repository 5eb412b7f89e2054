/*
 * Runs a minimal HTTP responder on one thread. Start opens the listener and launches the thread,
 * which alternates between a short wait for a client and a complete answer to it, so `render`
 * never runs twice at once on this server's behalf. Stop raises a flag that the loop checks
 * between clients, joins the thread and only then closes the listener.
 */
#include "MetricsServer.h"

namespace zendrohost
{
namespace
{
// Content-Length counts the bytes of the body, and every connection carries one answer, hence
// Connection: close.
std::string Response(const char* status, const char* contentType, const std::string& body)
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
}  // namespace

MetricsServer::MetricsServer(std::function<std::string()> render) : render(std::move(render)) {}

MetricsServer::~MetricsServer()
{
    Stop();
}

bool MetricsServer::Start(const std::string& address, uint16_t port, std::string& error)
{
    if (!listener.Listen(address, port, error)) {
        error = "--metrics: " + error;
        return false;
    }
    thread = std::thread([this] { Serve(); });
    return true;
}

void MetricsServer::Stop()
{
    // Must be set before the join, or the loop would not end. It is never cleared, so a stopped
    // server cannot serve again. Stopping twice, or without a Start, skips the join.
    bStopping = true;
    if (thread.joinable()) {
        thread.join();
    }
    listener.Close();
}

void MetricsServer::Serve()
{
    while (!bStopping.load()) {
        const std::intptr_t client = listener.Accept(kAcceptWaitMs);
        if (client >= 0) {
            Answer(client);
            hostsystem::TcpListener::CloseConnection(client);
        }
    }
}

void MetricsServer::Answer(std::intptr_t client)
{
    const std::string request = hostsystem::TcpListener::ReceiveHead(client, kMaxRequestBytes, kClientTimeoutMs);
    const std::string line = request.substr(0, request.find("\r\n"));
    // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the target is the 8 characters
    // from 4. Without a second space, substr takes the rest of the line; an empty request has an
    // empty method and gets 405.
    const size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    const std::string target =
        space == std::string::npos ? "" : line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    std::string response;
    if (method != "GET") {
        response = Response("405 Method Not Allowed", "text/plain; charset=utf-8", "GET only\n");
    } else if (target == "/metrics" || target.rfind("/metrics?", 0) == 0) {
        response = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render());
    } else {
        response = Response("404 Not Found", "text/plain; charset=utf-8", "see /metrics\n");
    }
    hostsystem::TcpListener::SendAll(client, response, kClientTimeoutMs);
}

}  // namespace zendrohost
