// A listRecords answer as a PDS would send it for one account's SSH keys:
// realistic record sizes (three ed25519 keys to one 3072-bit RSA key, a "$type",
// a name and sometimes tags), the same bytes on every run.
#pragma once

#include <cstdint>
#include <string>

namespace pellarin::bench {

// Deterministic filler for the base64 part of a key (splitmix64).
class Filler {
 public:
  explicit Filler(std::uint64_t seed) : state_(seed) {}
  void base64(std::string& out, std::size_t count) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < count; ++i) out += alphabet[next() % 64];
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

// One record's value object.
inline void append_key_value(std::string& out, std::size_t n, Filler& filler) {
  out += R"({"$type":"vell.tarvo.sshKey","createdAt":"2024-03-14T09:26:53.)";
  out += std::to_string(100 + n % 900);
  out += R"(Z","keyString":")";
  if (n % 4 == 3) {
    out += "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQ";
    filler.base64(out, 514);
  } else {
    out += "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI";
    filler.base64(out, 43);
  }
  out += " user" + std::to_string(n) + "@host" + std::to_string(n % 17);
  out += R"(","name":"key )" + std::to_string(n) + '"';
  if (n % 3 == 0) out += R"(,"tags":["work","ci"])";
  out += '}';
}

// The whole answer with `count` records and a cursor, as one page.
inline std::string list_records_json(std::size_t count) {
  Filler filler(count);
  std::string out = R"({"records":[)";
  for (std::size_t n = 0; n < count; ++n) {
    if (n > 0) out += ',';
    out += R"({"uri":"at://did:plc:ewvi7nxzyoun6zhxrhs64oiz/vell.tarvo.sshKey/3kq2vgn)";
    filler.base64(out, 6);
    out += R"(","cid":"bafyrei)";
    filler.base64(out, 52);
    out += R"(","value":)";
    append_key_value(out, n, filler);
    out += '}';
  }
  out += R"(],"cursor":"3kq2vgnnjbl2p"})";
  return out;
}

}  // namespace pellarin::bench
