/*
 * Lists the machine's IPv4 broadcast addresses and its own IP addresses as text. Both functions
 * walk the network interfaces afresh on each call and keep no state, so a changed network shows at
 * the next call. Interfaces that are down or loopback are skipped, and the result is empty when
 * none is left.
 */
#include "platform/platform.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QRegExp>

namespace quorlin::platform {

std::vector<std::string> get_broadcast_addresses() {
  std::vector<std::string> result;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    const auto flags = iface.flags();
    if (!flags.testFlag(QNetworkInterface::CanBroadcast) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        flags.testFlag(QNetworkInterface::IsLoopBack))
      continue;
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip == QHostAddress(QHostAddress::LocalHost)) continue;
      if (ip.protocol() != QAbstractSocket::IPv4Protocol) continue;
      QHostAddress broadcast = entry.broadcast();
      if (broadcast.isNull()) {
        // No broadcast reported: assume a /24 around the address, whatever the mask.
        QString text = ip.toString();
        text.replace(QRegExp("^(.*)\\.(.*)$"), "\\1.255");
        broadcast = QHostAddress(text);
      }
      // Two addresses in one subnet give the same broadcast address twice; duplicates are kept.
      result.push_back(broadcast.toString().toStdString());
    }
  }
  return result;
}

std::vector<std::string> get_local_ips() {
  std::vector<std::string> result;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    const auto flags = iface.flags();
    // Broadcast ability is not asked for here, so point-to-point links count too, and IPv6
    // addresses are listed beside IPv4 ones.
    if (!flags.testFlag(QNetworkInterface::IsRunning) || flags.testFlag(QNetworkInterface::IsLoopBack)) continue;
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip == QHostAddress(QHostAddress::LocalHost) || ip == QHostAddress(QHostAddress::LocalHostIPv6)) continue;
      result.push_back(ip.toString().toStdString());
    }
  }
  return result;
}

}  // namespace quorlin::platform
