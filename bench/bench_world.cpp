// bench_world: the fake world on the ports pellarin-test expects, with three
// accounts whose key listing is one page of generated records (the records
// of the in-process benchmark):
//
//   alice.pellarin.test  DNS TXT, did:plc, the plain-HTTP fake PDS; COUNT keys
//   many.pellarin.test   the same with MANY keys
//   packed.pellarin.test the same MANY keys, their answer gzip-compressed once
//                        at start-up instead of on every request (the fake
//                        PDS's on-the-fly compression of a long answer takes
//                        about 10 ms, which is the server's time, not akc's)
//   tls.pellarin.test    HTTPS well-known, did:plc, PDS https://pds.pellarin.test
//                        (served by the fake HTTPS host), so akc meets two
//                        TLS hosts; COUNT keys
//
// and four hostile ones, whose answers akc must refuse without holding them:
//
//   endless.pellarin.test  a listing whose chunked body never ends
//   bomb.pellarin.test     a 2 MB gzip listing that decodes to 2 GiB of zeros
//   huge.pellarin.test     a listing of one record of 512 MiB
//   bloated.pellarin.test  a DID document of 64 MiB
//
// and eight whose answers stay just under the HTTP client's 8 MiB limit but
// are made of tiny JSON values, each of which costs a reader far more than
// its bytes:
//
//   zeros.pellarin.test         a listing of one valid key record with an
//                               extra member holding [0,0,...]
//   texts.pellarin.test         the same with ["","",...]
//   members.pellarin.test       the same with a map of about a million members
//   minimal.pellarin.test       a listing of minimal records
//                               {"uri":"","cid":"","value":0}, ...
//   padded-aka.pellarin.test    a DID document whose alsoKnownAs goes on
//                               with "","",...
//   padded-extra.pellarin.test  a DID document with an extra [0,0,...] member
//   errobj.pellarin.test        a listing refused with 400 and an XRPC error
//                               object carrying [0,0,...]
//   deep.pellarin.test          a PDS answering createSession (put -p) with
//                               8 MiB of "["
//
// and seven whose answers, just under 8 MiB too, are one long token, which a
// reader that holds a token whole copies and quotes in its error text:
//
//   long-number.pellarin.test     a DID document with an extra member holding
//                                 the integer 1000...0
//   long-control.pellarin.test    the same with a text "ttt...t" that ends in
//                                 the raw control character U+0001
//   long-text.pellarin.test       the same with a text "ttt...t"
//   long-login.pellarin.test      a PDS answering createSession (put -p) with
//                                 {"x":1000...0}
//   long-resource.pellarin.test   a PDS whose protected resource metadata
//                                 (put -o, get -o) are {"x":1000...0}
//   long-par-error.pellarin.test  a PDS that is its own authorization server,
//                                 valid metadata, whose pushed authorization
//                                 request is refused with 400 and
//                                 {"error":"eee...e"}
//   long-par.pellarin.test        the same, the request answered with 201 and
//                                 {"x":1000...0}
//
//   bench_world [--port-base N] [--ca-file PATH] [--keys COUNT] [--many-keys MANY]
//
// COUNT is 10 and MANY 1000 unless given.
//
// Prints the world's description, then "ready", and serves until SIGINT or
// SIGTERM.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fake_world.hpp"
#include "raw_http_server.hpp"
#include "records_json.hpp"
#include "stop_signals.hpp"

namespace {

using pellarin::fakes::Answer;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::HandleMethod;

// `text` as a gzip stream, at zlib's default level as a PDS would send it.
std::string gzip(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("zlib: deflate did not finish");
  return out;
}

// `text` as one chunk of a chunked body.
std::string to_chunk(const std::string& text) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + text + "\r\n";
}

// Each answer of tiny values fills this much: the HTTP client takes 8 MiB.
constexpr std::size_t tiny_answer_size = (std::size_t{8} << 20) - 1024;

// `item` repeated with commas between, as many times as `size` bytes hold.
std::string repeated(std::string_view item, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + item.size() + 1 <= size) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// `prefix`, then `fill` sized so that the whole is tiny_answer_size bytes at
// most, then `suffix`.
std::string filled(const std::string& prefix, const std::function<std::string(std::size_t)>& fill,
                   const std::string& suffix) {
  return prefix + fill(tiny_answer_size - prefix.size() - suffix.size()) + suffix;
}

// `[item,item,...]` in `size` bytes at most.
std::string array_of(std::string_view item, std::size_t size) { return '[' + repeated(item, size - 2) + ']'; }

// `{"aaaa":0,"aaab":0,...}` in `size` bytes at most: distinct four-letter names.
std::string map_of_zeros(std::size_t size) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t letters = sizeof alphabet - 1;
  std::string out = "{";
  out.reserve(size);
  constexpr std::size_t member = 9;  // "abcd":0 and a comma
  for (std::size_t n = 0; out.size() + member + 1 <= size; ++n) {
    if (n > 0) out += ',';
    out += '"';
    for (std::size_t i = 0, rest = n; i < 4; ++i, rest /= letters) out += alphabet[rest % letters];
    out += "\":0";
  }
  return out + '}';
}

// A listing of one realistic key record whose value carries one member more,
// "extra", holding what `fill` makes of the room left.
std::string listing_with_extra(const std::function<std::string(std::size_t)>& fill) {
  const std::string one = pellarin::bench::list_records_json(1);
  const std::size_t value_end = one.rfind("}}]");  // the value's closing brace
  return filled(one.substr(0, value_end) + R"(,"extra":)", fill, one.substr(value_end));
}

// The account's DID document, with `padding` written after the first
// occurrence of `after`.
std::string padded_document(const std::string& handle, const std::string& pds, const std::string& after,
                            const std::function<std::string(std::size_t)>& padding) {
  const std::string did = pellarin::fakes::FakeWorld::plc_did_for(handle);
  const std::string document = pellarin::fakes::FakeWorld::did_document(did, handle, pds).dump();
  const std::size_t at = document.find(after);
  if (at == std::string::npos) throw std::runtime_error("DID document without " + after);
  const std::size_t end = at + after.size();
  return filled(document.substr(0, end), padding, document.substr(end));
}

// One long JSON token in `size` bytes: the integer 1000...0, or a text of
// `letter`s (`last` before its closing quote, when given).
std::string long_number(std::size_t size) { return '1' + std::string(size - 1, '0'); }
std::string long_text(char letter, std::size_t size, std::string_view last = {}) {
  return '"' + std::string(size - 2 - last.size(), letter) + std::string(last) + '"';
}

// A PDS that is its own authorization server, with valid metadata for both,
// whose pushed authorization request endpoint gives `par`. The origin is the
// one the client asked for.
std::unique_ptr<pellarin::fakes::HttpFake> oauth_pds(Answer par) {
  using pellarin::fakes::RecordedRequest;
  return std::make_unique<pellarin::fakes::HttpFake>([par = std::move(par)](const RecordedRequest& request) {
    const std::string origin = "http://" + request.host;
    if (request.path == "/.well-known/oauth-protected-resource") {
      return Answer::json(200, pellarin::fakes::protected_resource_metadata(origin, origin));
    }
    if (request.path == "/.well-known/oauth-authorization-server") {
      return Answer::json(200, {{"issuer", origin},
                                {"authorization_endpoint", origin + "/oauth/authorize"},
                                {"token_endpoint", origin + "/oauth/token"},
                                {"pushed_authorization_request_endpoint", origin + "/oauth/par"},
                                {"require_pushed_authorization_requests", true},
                                {"dpop_signing_alg_values_supported", {"ES256"}}});
    }
    if (request.method == "POST" && request.path == "/oauth/par") return par;
    return Answer::json(404, {{"error", "NotFound"}});
  });
}

int usage() {
  std::cerr << "usage: bench_world [--port-base N] [--ca-file PATH] [--keys COUNT] [--many-keys MANY]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port_base = PELLARIN_TEST_PORT_BASE;
  std::string ca_file = PELLARIN_TEST_CA_FILE;
  std::size_t keys = 10;
  std::size_t many_keys = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--port-base") {
      port_base = std::atoi(value.c_str());
    } else if (arg == "--ca-file") {
      ca_file = value;
    } else if (arg == "--keys") {
      keys = std::strtoul(value.c_str(), nullptr, 10);
    } else if (arg == "--many-keys") {
      many_keys = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || port_base <= 0 || port_base > 65531) return usage();

  const pellarin::fakes::StopSignals stop_signals;

  try {
    pellarin::fakes::FakeWorld world(pellarin::fakes::FakeWorldPorts::fixed(port_base));
    world.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world.add_account({"many.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world.add_account({"packed.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world.add_account({"tls.pellarin.test", HandleMethod::WellKnown, DidMethod::Plc, "",
                       "https://pds.pellarin.test"});

    // The whole listing in one page, whatever limit the PDS would apply.
    const std::string body = pellarin::bench::list_records_json(keys);
    const std::string many_body = pellarin::bench::list_records_json(many_keys);
    const std::string packed_body = gzip(many_body);

    // The listings of tiny values, by account.
    const auto zeros = [](std::size_t size) { return array_of("0", size); };
    std::map<std::string, Answer> tiny_listings;
    tiny_listings["zeros.pellarin.test"] = Answer{200, listing_with_extra(zeros), "application/json", {}};
    tiny_listings["texts.pellarin.test"] =
        Answer{200, listing_with_extra([](std::size_t size) { return array_of(R"("")", size); }), "application/json", {}};
    tiny_listings["members.pellarin.test"] = Answer{200, listing_with_extra(map_of_zeros), "application/json", {}};
    tiny_listings["minimal.pellarin.test"] =
        Answer{200,
               filled(R"({"records":)",
                      [](std::size_t size) { return array_of(R"({"uri":"","cid":"","value":0})", size); }, "}"),
               "application/json",
               {}};
    tiny_listings["errobj.pellarin.test"] =
        Answer{400, filled(R"({"error":"X","message":"m","junk":)", zeros, "}"), "application/json", {}};
    for (const auto& listing : tiny_listings) {
      world.add_account({listing.first, HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    }
    world.pds().set_method(
        "com.atproto.repo.listRecords",
        [body, many_body, packed_body, tiny_listings = std::move(tiny_listings)](
            pellarin::fakes::FakePds&, const pellarin::fakes::RecordedRequest& request) {
          const std::string repo = request.param("repo").value_or("");
          if (const auto tiny = tiny_listings.find(repo); tiny != tiny_listings.end()) return tiny->second;
          const bool gzip_accepted = request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
          if (repo == "packed.pellarin.test" && gzip_accepted) {
            // A content type the server does not compress again.
            return Answer{200, packed_body, "application/json; charset=utf-8", {{"Content-Encoding", "gzip"}}};
          }
          const bool many = repo == "many.pellarin.test" || repo == "packed.pellarin.test";
          return Answer{200, many ? many_body : body, "application/json", {}};
        });
    world.https().set_answer("pds.pellarin.test", "/xrpc/com.atproto.repo.listRecords",
                             Answer{200, body, "application/json", {}});

    using pellarin::fakes::RawHttpServer;
    using pellarin::fakes::RawReply;
    using pellarin::fakes::RawRequest;
    const std::string chunk_of_k(1 << 16, 'k');
    const std::string chunk = "10000\r\n" + chunk_of_k + "\r\n";
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    RawHttpServer endless([&](const RawRequest&) { return RawReply{chunked_head, [&] { return chunk; }, false}; });
    const std::string bomb_body = pellarin::fakes::gzip_of_zeros(std::size_t{2} << 30);
    RawHttpServer bomb([&](const RawRequest&) {
      return RawReply::answer(200, bomb_body, "Content-Type: application/json\r\nContent-Encoding: gzip\r\n");
    });
    // The record's key string is sent a chunk at a time, then the listing ends.
    RawHttpServer huge([&](const RawRequest&) {
      const std::string start = R"({"records":[{"uri":"at://a/vell.tarvo.sshKey/1","cid":"c","value":{"keyString":")";
      auto left = std::make_shared<std::size_t>(std::size_t{512} << 20);
      return RawReply{chunked_head + to_chunk(start), [&chunk, left] {
                        if (*left == 0) return std::string();
                        *left -= std::min(*left, std::size_t{1} << 16);
                        return *left == 0 ? chunk + to_chunk(R"("}}]})") + "0\r\n\r\n" : chunk;
                      },
                      false};
    });
    world.add_account({"endless.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", endless.url()});
    world.add_account({"bomb.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", bomb.url()});
    world.add_account({"huge.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", huge.url()});
    world.add_account({"bloated.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world.plc().set_answer(pellarin::fakes::FakeWorld::plc_did_for("bloated.pellarin.test"),
                           Answer{200, std::string(std::size_t{64} << 20, ' ') + "{}", "application/json", {}});
    for (const char* handle : {"padded-aka.pellarin.test", "padded-extra.pellarin.test"}) {
      world.add_account({handle, HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    }
    // After the account's own handle; before the first member.
    world.plc().set_answer(
        pellarin::fakes::FakeWorld::plc_did_for("padded-aka.pellarin.test"),
        Answer{200,
               padded_document("padded-aka.pellarin.test", world.pds_url(), R"("at://padded-aka.pellarin.test")",
                               [](std::size_t size) { return ',' + repeated(R"("")", size - 1); }),
               "application/json",
               {}});
    world.plc().set_answer(
        pellarin::fakes::FakeWorld::plc_did_for("padded-extra.pellarin.test"),
        Answer{200,
               padded_document("padded-extra.pellarin.test", world.pds_url(), "{",
                               [](std::size_t size) { return R"("extra":)" + array_of("0", size - 9) + ','; }),
               "application/json",
               {}});
    // A login answer nested past any reader's depth.
    const std::string brackets(tiny_answer_size, '[');
    RawHttpServer deep([&](const RawRequest&) {
      return RawReply::answer(200, brackets, "Content-Type: application/json\r\n");
    });
    world.add_account({"deep.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", deep.url()});

    // One long token: in a DID document, first member "extra" ("extra": and
    // a comma take 9 bytes).
    const std::map<std::string, std::function<std::string(std::size_t)>> long_members = {
        {"long-number.pellarin.test", long_number},
        {"long-control.pellarin.test", [](std::size_t size) { return long_text('t', size, "\x01"); }},
        {"long-text.pellarin.test", [](std::size_t size) { return long_text('t', size); }},
    };
    for (const auto& [handle, token] : long_members) {
      world.add_account({handle, HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
      world.plc().set_answer(pellarin::fakes::FakeWorld::plc_did_for(handle),
                             Answer{200,
                                    padded_document(handle, world.pds_url(), "{",
                                                    [&token](std::size_t size) {
                                                      return R"("extra":)" + token(size - 9) + ',';
                                                    }),
                                    "application/json",
                                    {}});
    }
    // In the answers of a login.
    const std::string long_x = filled(R"({"x":)", long_number, "}");
    RawHttpServer long_login([&](const RawRequest&) {
      return RawReply::answer(200, long_x, "Content-Type: application/json\r\n");
    });
    world.add_account({"long-login.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", long_login.url()});
    pellarin::fakes::HttpFake long_resource([&](const pellarin::fakes::RecordedRequest& request) {
      if (request.path == "/.well-known/oauth-protected-resource") return Answer{200, long_x, "application/json", {}};
      return Answer::json(404, {{"error", "NotFound"}});
    });
    const auto long_par_error = oauth_pds(
        Answer{400, filled(R"({"error":)", [](std::size_t size) { return long_text('e', size); }, "}"),
               "application/json", {}});
    const auto long_par = oauth_pds(Answer{201, long_x, "application/json", {}});
    world.add_account(
        {"long-resource.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", long_resource.base_url()});
    world.add_account(
        {"long-par-error.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", long_par_error->base_url()});
    world.add_account({"long-par.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", long_par->base_url()});

    world.write_ca_file(ca_file);
    std::cout << world.describe() << "listRecords             " << keys << " records (" << body.size()
              << " bytes) in one page; " << many_keys << " (" << many_body.size()
              << " bytes) for many.pellarin.test and packed.pellarin.test (" << packed_body.size()
              << " bytes gzip)\nCA certificate          " << ca_file << "\nready\n"
              << std::flush;
    stop_signals.wait();
  } catch (const std::exception& error) {
    std::cerr << "bench_world: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
