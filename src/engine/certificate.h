#pragma once
// The device's TLS identity: a self-signed certificate and its RSA key, kept in
// the data folder as "key.pem", "cert.pem" and "quorlin.pem" (the certificate
// followed by the key), which the peer server presents.

#include <string>

namespace quorlin {

// Makes sure the data folder holds a usable identity; see create_certificate_in.
void create_certificate();

// Keeps the folder's "quorlin.pem" when it loads as a certificate with its
// matching key, and otherwise makes a new key and certificate and writes all three
// files. The files that hold the key end up readable and writable by their owner
// alone either way. folder ends with "/". True when the folder ends up with a usable
// "quorlin.pem"; failures are logged.
bool create_certificate_in(const std::string& folder);

}  // namespace quorlin
