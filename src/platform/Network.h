#pragma once

#include <string>

// Host names and addresses. Any thread; no state.

// This machine's host name, or empty.
std::string LocalHostName();

// Dotted text of the first IPv4 address `name` resolves to, or empty.
std::string ResolveFirstIPv4(const std::string& name);

// True for dotted IPv4 text of four decimal numbers (inet_pton's rules).
bool IsDottedIPv4(const std::string& text);
