#include "api/api_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "api/metrics_text.h"
#include "support/api_rig.h"
#include "support/reply_fault_values.h"
#include "text/json_text.h"

// The control API end to end: a real control thread serving the link on 127.0.0.1, a device
// played over TCP, and HTTP requests over real sockets.

namespace {

using namespace api_rig;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

// Opens the link anew through the API and returns once a connection to the old one has
// ended, so that a device connecting next reaches the new one.
void ReconnectAndWait(Simulator& sim) {
    Peer before(sim.devicePort);
    before.Write(WireFrame('P', 0, ""));
    EXPECT_EQ(before.ReadFrame(), WireFrame('P', ctrl::ACK, ""));
    EXPECT_EQ(sim.Post("link/actions", {{"action", "reconnect"}}).status, 200);
    EXPECT_EQ(before.ReadBytes(1), "");
}

TEST(ApiLink, PutReopensTheLinkAndStatusShowsIt) {
    Simulator sim;
    Reply status = sim.Get("status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["link"]["kind"], "tcp-server");
    EXPECT_EQ(status.body["link"]["summary"],
              "TCP/IP Server on Port " + std::to_string(sim.devicePort));

    const int moved = FreeTcpPort();
    Reply put = sim.Put("link", {{"localPort", moved}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    EXPECT_EQ(put.body["localPort"], moved);
    EXPECT_EQ(sim.Get("link").body["summary"], "TCP/IP Server on Port " + std::to_string(moved));
    EXPECT_EQ(sim.prefs->Get_comm_prefs().LocalPort, moved);
    // The control thread reopened the link on the new port: a device can connect there and
    // is answered.
    Peer device(moved);
    device.Write(WireFrame('Q', 0, "ping"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('Q', ctrl::ACK, ""));
    // The link's state as the control thread reports it: listening, the device connected.
    json link;
    for (int i = 0; i < 200; ++i) {
        link = sim.Get("status").body["link"];
        if (link["connected"] == true) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(link["open"], true);
    EXPECT_EQ(link["connected"], true);
    ASSERT_EQ(link["peers"].size(), 1u);
    EXPECT_EQ(link["peers"][0].get<std::string>().rfind("127.0.0.1:", 0), 0u) << link.dump();
}

// The Link menu's actions through the API: raw bytes and an XOFF hold reach the device as
// they are, a drop ends its connection; anything else is refused.
TEST(ApiLink, ActionsReachTheLink) {
    Simulator sim;
    Peer device(sim.devicePort);
    // Connected as the simulator sees it (until then a link action has nobody to go to).
    ASSERT_TRUE(Eventually([&] { return sim.Get("status").body["link"]["connected"] == true; }));
    EXPECT_EQ(sim.Post("link/actions", {{"action", "raw"}, {"bytes", "\u0001raw\u00ff"}}).status, 200);
    EXPECT_EQ(device.ReadBytes(5), "\x01raw\xff");
    EXPECT_EQ(sim.Post("link/actions", {{"action", "xoff"}, {"ms", 50}}).status, 200);
    EXPECT_EQ(device.ReadBytes(2), "\x13\x11");
    EXPECT_EQ(sim.Post("link/actions", {{"action", "xoff"}, {"ms", -1}}).status, 400);
    EXPECT_EQ(sim.Post("link/actions", {{"action", "reboot"}}).status, 400);
    EXPECT_EQ(sim.Post("link/actions", {{"action", "raw"}, {"extra", 1}}).status, 400);
    EXPECT_EQ(sim.Get("link/actions").status, 405);
    EXPECT_EQ(sim.Post("link/actions", {{"action", "drop"}}).status, 200);
    EXPECT_EQ(device.ReadBytes(1), "") << "the connection was closed";
    // Reconnect opens the link anew: the connection of the old one ends, a device connects
    // to the new one and is answered.
    ReconnectAndWait(sim);
    Peer again(sim.devicePort);
    again.Write(WireFrame('Q', 0, ""));
    EXPECT_EQ(again.ReadFrame(), WireFrame('Q', ctrl::ACK, ""));
    // Automatic reconnection is a link setting like the others; status counts dropped answers.
    Reply put = sim.Put("link", {{"autoReconnect", true}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    EXPECT_EQ(put.body["autoReconnect"], true);
    EXPECT_EQ(sim.prefs->Get_comm_prefs().AutoReconnect, 1);
    EXPECT_EQ(sim.Put("link", {{"autoReconnect", 1}}).status, 400);
    EXPECT_EQ(sim.Get("status").body["counts"]["answersDropped"], 0);
}

// The line faults through the API: read, changed (each value checked first, the refusal
// naming its field), kept in the settings, and applied to the link when it opens again: the
// device sees the answer arrive in slices with the gap between them.
TEST(ApiLink, LineFaultsAreSetKeptAndReachTheDevice) {
    Simulator sim;
    Reply none = sim.Get("link/faults");
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(none.body["sliceBytes"], 0);
    EXPECT_EQ(none.body["breakAtMs"], -1);
    const std::pair<json, std::string> refused[] = {
        {{{"sliceBytes", -1}}, "sliceBytes"},      {{{"corruptRate", 1.5}}, "corruptRate"},
        {{{"resetAtMs", 3600001}}, "resetAtMs"},   {{{"byteGapUs", "x"}}, "byteGapUs"},
        {{{"corruptSeed", -2}}, "corruptSeed"},    {{{"gap", 1}}, "gap"},
    };
    for (const auto& [body, field] : refused) {
        Reply put = sim.Put("link/faults", body);
        EXPECT_EQ(put.status, 400) << body.dump();
        EXPECT_EQ(put.body["error"]["field"], field) << put.raw.body();
    }
    EXPECT_EQ(sim.prefs->Get_line_faults(), LineFaults{}) << "a refused request changes nothing";

    constexpr int kGapUs = 100000;
    Reply put = sim.Put("link/faults", {{"sliceBytes", 4}, {"sliceGapUs", kGapUs}, {"corruptSeed", 7}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    EXPECT_EQ(sim.Get("link/faults").body, put.body);
    EXPECT_EQ(sim.prefs->Get_line_faults().sliceBytes, 4);
    EXPECT_EQ(sim.prefs->Get_line_faults().corruptSeed, 7u);

    // The faults take hold when the link opens anew: a connection to the old one ends first,
    // so the device below reaches the new one.
    ReconnectAndWait(sim);
    Peer device(sim.devicePort);
    device.Write(WireFrame('Q', 0, "ping"));
    const std::string expected = WireFrame('Q', ctrl::ACK, "");
    std::vector<std::size_t> pieces;
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    while (answer.size() < expected.size()) {
        const std::string piece = device.ReadSome();
        if (piece.empty()) break;
        pieces.push_back(piece.size());
        answer += piece;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, expected);
    for (const std::size_t n : pieces) EXPECT_LE(n, 4u) << "a slice came with more than its bytes";
    const std::size_t gaps = (expected.size() + 3) / 4 - 1;
    EXPECT_GE(took, std::chrono::microseconds(kGapUs) * gaps) << "the gaps between slices are a floor";
}

// The proxy through the API: the link becomes one (each side checked, the refusal naming its
// field), its sides show in the status, its frame faults and side B's line faults are read,
// checked and kept apart from side A's; a send to a side is only for a proxy.
TEST(ApiLink, ProxyLinkFaultsAndSidesAreCheckedAndKept) {
    Simulator sim;
    EXPECT_EQ(sim.Post("sends", {{"type", "C"}, {"to", "B"}}).status, 409);
    Reply bad = sim.Put("link", {{"type", "proxy"}, {"a", "tcp-server:0"}, {"b", "tcp-client:127.0.0.1"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["field"], "b") << bad.raw.body();
    EXPECT_EQ(sim.prefs->Get_comm_prefs().Type, 2) << "a refused request changes nothing";
    Reply put = sim.Put("link", {{"type", "proxy"}, {"a", "tcp-server:0"}, {"b", "tcp-server:127.0.0.1:0"},
                                 {"sendTo", "A"}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    EXPECT_EQ(put.body["type"], "proxy");
    EXPECT_EQ(put.body["sendTo"], "A");
    json sides;
    for (int i = 0; i < 200 && !(sides.is_array() && sides[1]["open"] == true); ++i) {
        std::this_thread::sleep_for(10ms);
        sides = sim.Get("status").body["link"]["sides"];
    }
    ASSERT_TRUE(sides.is_array()) << sides.dump();
    EXPECT_EQ(sides[0]["kind"], "tcp-server");
    EXPECT_EQ(sides[1]["side"], "B");
    EXPECT_EQ(sides[1]["open"], true) << sides.dump();

    const std::pair<json, std::string> refused[] = {
        {{{"rules", {{{"chance", 101}}}}}, "rules[0].chance"},
        {{{"rules", {{{"way", "sideways"}}}}}, "rules[0].way"},
        {{{"rules", {{{"loud", true}}}}}, "rules[0].loud"},
        {{{"rules", {{{"delayMin", 50}, {"delayMax", 10}}}}}, "rules"},
        {{{"rules", "drop"}}, "rules"},
        {{{"seed", "x"}}, "seed"},
    };
    for (const auto& [body, field] : refused) {
        Reply r = sim.Put("proxy/faults", body);
        EXPECT_EQ(r.status, 400) << body.dump();
        EXPECT_EQ(r.body["error"]["field"], field) << r.raw.body();
    }
    EXPECT_EQ(sim.prefs->Get_proxy_faults(), ProxyFaults{});
    Reply faults = sim.Put("proxy/faults", {{"seed", 5},
                                            {"rules", {{{"way", "BtoA"}, {"type", "A"}, {"frames", "acks"},
                                                        {"swapAck", true}, {"when", "nth"}, {"everyN", 2}}}}});
    ASSERT_EQ(faults.status, 200) << faults.raw.body();
    EXPECT_EQ(sim.Get("proxy/faults").body, faults.body);
    ASSERT_EQ(sim.prefs->Get_proxy_faults().Rules.size(), 1u);
    EXPECT_EQ(ProxyFaultRuleText(sim.prefs->Get_proxy_faults().Rules[0]), "way=1,type=A,frames=2,swapAck=1,when=1,everyN=2");

    EXPECT_EQ(sim.Put("link/faults?side=B", {{"sliceBytes", 3}}).status, 200);
    EXPECT_EQ(sim.Get("link/faults?side=B").body["sliceBytes"], 3);
    EXPECT_EQ(sim.Get("link/faults").body["sliceBytes"], 0);
    EXPECT_EQ(sim.prefs->Get_line_faults(1).sliceBytes, 3);
    EXPECT_EQ(sim.Get("link/faults?side=C").status, 400);
    EXPECT_EQ(sim.Get("link/faults?sides=B").status, 400);
}

TEST(ApiReplies, PutTableAnswersTheDeviceAndListsTheMessage) {
    Simulator sim;
    Peer device(sim.devicePort);
    // Text bytes travel as U+0000..U+00FF: "\u00e9" is the byte 0xE9.
    Reply put = sim.Put("replies", {{"replies",
                                     {{{"type", "A"}, {"text", "ok\u00e9"}, {"action", "Normal"}},
                                      {{"type", "N"}, {"text", "no"}, {"action", "NAK Error"}}}}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    EXPECT_EQ(put.body["replies"].size(), 10u);
    EXPECT_EQ(sim.Get("replies").body["replies"][1]["action"], "NAK Error");
    EXPECT_EQ(sim.prefs->Get_reply_prefs(0).Msg, "ok\xE9");

    device.Write(WireFrame('A', 0, "hi\xFF"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('A', ctrl::ACK, "ok\xE9"));
    device.Write(WireFrame('N', 0, "x"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('N', ctrl::NAK, "no"));

    ASSERT_TRUE(Eventually([&] { return sim.Get("messages").body["messages"].size() == 2; }));
    const json first = sim.Get("messages").body["messages"][0];
    EXPECT_EQ(first["type"], "A");
    EXPECT_EQ(first["text"], "hi\u00ff");
    EXPECT_EQ(first["status"], "OK");
    // The log names the answer and the action used.
    const auto answers = sim.Logged("answer");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1]["action"], "NAK Error");
    EXPECT_EQ(answers[0]["bytes"], BytesToJsonText(WireFrame('A', ctrl::ACK, "ok\xE9")));
}

// Faults and seed through the API: read back as set, kept by a PUT that does not name them,
// injected by the engine. All ten rows go in one PUT.
TEST(ApiReplies, FaultsAndSeedAreSetReadAndInjected) {
    Simulator sim;
    Peer device(sim.devicePort);
    json ten = json::array();
    for (int row = 1; row <= 10; ++row)
        ten.push_back({{"type", std::string(1, static_cast<char>('@' + row))}, {"text", "r" + std::to_string(row)}});
    ten[0]["faults"] = {{"delayMin", 400}, {"when", "every"}};
    ten[9]["faults"] = {{"noAnswer", true}, {"when", "nth"}, {"everyN", 3}};
    const Reply put = sim.Put("replies", {{"replies", ten}, {"seed", 33}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    EXPECT_EQ(sim.prefs->Get_reply_prefs(9).Msg, "r10");
    EXPECT_EQ(sim.prefs->Get_reply_prefs(9).Faults.EveryN, 3);
    EXPECT_EQ(sim.prefs->Get_fault_seed(), 33);
    // The fields given change: row 1's text, nothing of its faults, nothing of row 2.
    ASSERT_EQ(sim.Put("replies", {{"replies", {{{"row", 1}, {"text", "new"}}}}}).status, 200);
    const json table = sim.Get("replies").body;
    EXPECT_EQ(table["seed"], 33);
    EXPECT_EQ(table["replies"][0]["text"], "new");
    EXPECT_EQ(table["replies"][0]["faults"]["delayMin"], 400);
    EXPECT_EQ(table["replies"][1]["text"], "r2");
    EXPECT_EQ(table["replies"][9]["faults"]["when"], "nth");
    EXPECT_EQ(table["replies"][9]["faults"]["noAnswer"], true);
    const auto start = std::chrono::steady_clock::now();
    device.Write(WireFrame('A', 0, "x"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('A', ctrl::ACK, "new"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// Each fault value on its own goes into a row and comes back as it went, in the table and in
// the settings; just outside its range it is refused naming it, and the row keeps what it had.
TEST(ApiReplies, EachFaultValueIsSetReadAndCheckedAgainstItsRange) {
    Simulator sim;
    const json untouched = sim.Get("replies").body["replies"][2]["faults"];
    for (const ReplyFaultField& field : ReplyFaultFields()) {
        SCOPED_TRACE(field.name);
        const std::int32_t value = reply_fault_values::OtherValue(field);
        const ReplyFaults expected = reply_fault_values::With(field, value);
        json faults = untouched;
        faults[field.name] = field.kind == ReplyFaultField::Flag ? json(value != 0)
                             : field.kind == ReplyFaultField::Choice
                                 ? json(field.choices[static_cast<std::size_t>(value)])
                                 : json(value);
        const Reply put = sim.Put("replies", {{"replies", {{{"row", 2}, {"faults", faults}}}}});
        ASSERT_EQ(put.status, 200) << put.raw.body();
        EXPECT_EQ(sim.prefs->Get_reply_prefs(1).Faults, expected);
        EXPECT_EQ(sim.Get("replies").body["replies"][1]["faults"], faults);

        const std::string name = std::string("replies[0].faults.") + field.name;
        for (const std::int32_t outside : {field.low - 1, field.high + 1}) {
            SCOPED_TRACE(outside);
            const Reply refused = sim.Put(
                "replies", {{"replies", {{{"row", 2}, {"faults", {{field.name, outside}}}}}}});
            EXPECT_EQ(refused.status, 400);
            const json& error = refused.body["error"];
            EXPECT_EQ(error["field"], name);
            const std::string message =
                error["message"].is_string() ? error["message"].get<std::string>() : "";
            if (field.kind == ReplyFaultField::Flag) {
                EXPECT_EQ(error["code"], "invalid_type");
                EXPECT_EQ(message, name + " must be true or false.");
            } else if (field.kind == ReplyFaultField::Choice) {
                EXPECT_EQ(error["code"], "invalid_value");
                EXPECT_EQ(message.rfind(name + " must be ", 0), 0u) << message;
                for (const char* choice : field.choices)
                    EXPECT_NE(message.find(choice), std::string::npos) << message;
            } else {
                EXPECT_EQ(error["code"], "out_of_range");
                EXPECT_EQ(message, name + " must be " + std::to_string(field.low) + " to " +
                                       std::to_string(field.high) + ".");
            }
            EXPECT_EQ(sim.prefs->Get_reply_prefs(1).Faults, expected)
                << "a refused request changes nothing";
        }
    }
}

// Each kind of injected fault is counted under a name of its own: the reply faults' from their
// table, the proxy's after them.
TEST(ApiMetrics, EachInjectedKindHasItsOwnNameAndCount) {
    AppCore::Status status;
    for (std::size_t k = 0; k < status.injected.size(); ++k) status.injected[k] = 1000 + k;
    const std::string text = MetricsText(status, nullptr);
    const std::string family = "vantor_faults_injected_total{kind=\"";
    std::map<std::string, std::string> counts;  // kind: count
    for (std::size_t at = text.find(family); at != std::string::npos;
         at = text.find(family, at + 1)) {
        const std::size_t name = at + family.size();
        const std::size_t close = text.find("\"} ", name);
        ASSERT_NE(close, std::string::npos);
        counts[text.substr(name, close - name)] =
            text.substr(close + 3, text.find('\n', close) - close - 3);
    }
    EXPECT_EQ(counts.size(), status.injected.size()) << text;
    EXPECT_EQ(counts.count(""), 0u) << text;
    for (const ReplyFaultField& field : ReplyFaultFields()) {
        if (field.injected == 0) continue;
        const auto bit =
            static_cast<std::size_t>(std::countr_zero(static_cast<std::uint32_t>(field.injected)));
        EXPECT_EQ(counts[field.metric], std::to_string(1000 + bit)) << field.name;
    }
}

// While the core is busy, the status is still answered at once; a change the core has not
// begun within its time is answered 503 and never carried out, even once the core is free.
TEST(ApiCore, AStalledCoreDelaysNothingAndARefusedRequestIsNotCarriedOut) {
    ApiServer::Options options;
    options.corePatience = 200ms;
    Simulator sim(options);
    Peer device(sim.devicePort);
    std::atomic<bool> release{false};
    sim.scheduler->Post([&release] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    const auto start = std::chrono::steady_clock::now();
    const Reply status = sim.Get("status");
    EXPECT_EQ(status.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms) << "the status does not wait for the core";
    const Reply send = sim.Post("sends", {{"type", "S"}, {"text", "never"}, {"expandFlags", false}});
    EXPECT_EQ(send.status, 503) << send.raw.body();
    release = true;
    EXPECT_EQ(device.ReadBytes(1).size(), 0u) << "the refused send never reaches the wire";
    EXPECT_EQ(sim.Get("status").body["counts"]["sent"], 0);
    // A request the core begins is answered however long the core takes over it.
    const Reply later = sim.Post("sends", {{"type", "S"}, {"text", "now"}, {"expandFlags", false}});
    EXPECT_EQ(later.status, 201);
    EXPECT_EQ(device.ReadFrame(), WireFrame('S', 0, "now"));
}

TEST(ApiMessages, AfterLimitAndClear) {
    Simulator sim;
    Peer device(sim.devicePort);
    for (const char* text : {"one", "two", "three"}) {
        device.Write(WireFrame('M', 0, text));
        device.ReadFrame();
    }
    ASSERT_TRUE(Eventually([&] { return sim.Get("messages").body["last"] == 3; }));
    const json page = sim.Get("messages?after=1&limit=1").body;
    ASSERT_EQ(page["messages"].size(), 1u);
    EXPECT_EQ(page["messages"][0]["id"], 2);
    EXPECT_EQ(page["messages"][0]["text"], "two");

    EXPECT_EQ(Call(sim.port, http::verb::delete_, "/api/v1/messages", "", {}).status, 204);
    const json cleared = sim.Get("messages").body;
    EXPECT_TRUE(cleared["messages"].empty());
    EXPECT_EQ(cleared["last"], 3);  // ids go on after a clear
}

TEST(ApiRows, RowRunsItsCountAndBatchSendGoesInRowOrder) {
    Simulator sim;
    Peer device(sim.devicePort);
    ASSERT_EQ(sim.Put("rows/1", {{"type", "R"}, {"text", "row"}, {"count", 2}}).status, 200);
    EXPECT_EQ(sim.prefs->Get_send_prefs(0).Count, "2");
    ASSERT_EQ(sim.Post("rows/1/send").status, 200);
    EXPECT_EQ(device.Answer("r1"), WireFrame('R', 0, "row"));
    EXPECT_EQ(device.Answer("r2"), WireFrame('R', 0, "row"));
    ASSERT_TRUE(Eventually([&] { return sim.Get("rows/1").body["run"]["running"] == false; }));
    const json row = sim.Get("rows/1").body;
    EXPECT_EQ(row["run"]["sent"], 2);
    EXPECT_EQ(row["run"]["state"], "accepted");
    EXPECT_EQ(row["run"]["response"], "r2");
    EXPECT_EQ(sim.Post("rows/1/stop").status, 409);

    sim.Put("rows/4", {{"type", "D"}, {"text", "four"}});
    sim.Put("rows/2", {{"type", "B"}, {"text", "two"}, {"count", "0"}});
    const Reply batch = sim.Post("batch-send");
    ASSERT_EQ(batch.status, 200);
    // Row 1 and 4 start; row 2's count is refused with the window's text.
    ASSERT_EQ(batch.body["rows"].size(), 3u);
    EXPECT_EQ(batch.body["rows"][1]["error"], "The count must be greater than zero.");
    EXPECT_EQ(device.Answer("a"), WireFrame('R', 0, "row"));
    EXPECT_EQ(device.Answer("b"), WireFrame('D', 0, "four"));
}

TEST(ApiSends, AcceptedFailedAndStopped) {
    Simulator sim;
    Peer device(sim.devicePort);
    const Reply created =
        sim.Post("sends", {{"type", "S"}, {"text", "v=%%"}, {"expandFlags", true}});
    ASSERT_EQ(created.status, 201) << created.raw.body();
    const int id = created.body["id"];
    EXPECT_EQ(created.raw[http::field::location], "/api/v1/sends/" + std::to_string(id));
    EXPECT_EQ(device.Answer("fine"), WireFrame('S', 0, "v=%"));
    ASSERT_TRUE(Eventually(
        [&] { return sim.Get("sends/" + std::to_string(id)).body["state"] == "accepted"; }));
    const json done = sim.Get("sends/" + std::to_string(id)).body;
    EXPECT_EQ(done["response"], "fine");
    EXPECT_EQ(done["status"], 0);
    EXPECT_FALSE(done["running"]);
    EXPECT_FALSE(done["sentAt"].is_null());

    // Three NAKs: the engine gives up and the send fails with the last rejected text.
    const int failing =
        sim.Post("sends", {{"type", "F"}, {"text", "x"}, {"expandFlags", false}}).body["id"];
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(device.Answer("bad", ctrl::NAK), WireFrame('F', 0, "x"));
    ASSERT_TRUE(Eventually(
        [&] { return sim.Get("sends/" + std::to_string(failing)).body["state"] == "failed"; }));
    const json failed = sim.Get("sends/" + std::to_string(failing)).body;
    EXPECT_EQ(failed["status"], StatusNak);
    EXPECT_EQ(failed["attempts"], 3);
    EXPECT_EQ(failed["response"], "bad");

    // A long run stopped while it waits out its delay: nothing more goes out.
    const int run = sim.Post("sends", {{"type", "L"}, {"count", 5}, {"delayMs", 60000}}).body["id"];
    device.Answer("1");
    const std::string path = "sends/" + std::to_string(run);
    ASSERT_TRUE(Eventually([&] { return sim.Get(path).body["state"] == "accepted"; }));
    EXPECT_TRUE(sim.Get(path).body["running"]);
    EXPECT_EQ(sim.Post(path + "/stop").status, 200);
    EXPECT_FALSE(sim.Get(path).body["running"]);
    EXPECT_EQ(sim.Post(path + "/stop").status, 409);
    EXPECT_EQ(sim.Get("status").body["counts"]["accepted"], 2);
    EXPECT_EQ(sim.Get("status").body["counts"]["failed"], 1);
}

struct ErrorCase {
    const char* name;
    http::verb method;
    std::string target;
    std::string body;
    Headers headers;
    int status;
    std::string code;
    std::string field;    // "" for none
    std::string message;  // "" when any text will do
};

// Every way a request is refused: the status, the stable code and the field it is about.
TEST(ApiErrors, EachRefusalWithItsCodeAndField) {
    Simulator sim;
    const std::string big(kMaxApiBody + 1, ' ');
    const Headers cors = {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}};
    const ErrorCase cases[] = {
        {"bad JSON", http::verb::put, "/api/v1/link", "{", kJson, 400, "invalid_json", "", "The body is not valid JSON."},
        {"port text", http::verb::put, "/api/v1/link", R"({"remotePort":"12x"})", kJson, 400,
         "invalid_type", "remotePort", "remotePort must be a number."},
        {"a broken escape", http::verb::get, "/api/v1/messages?text=%zz", "", {}, 400, "invalid_value", "text",
         "The parameter 'text' holds a '%' that is not followed by two hexadecimal digits."},
        {"an escape cut short", http::verb::get, "/api/v1/messages?type=A&text=ab%4", "", {}, 400, "invalid_value",
         "text", ""},
        {"port as a text of digits", http::verb::put, "/api/v1/link", R"({"localPort":"5100"})", kJson, 400,
         "invalid_type", "localPort", "localPort must be a number."},
        {"a count as a text", http::verb::post, "/api/v1/sends", R"({"type":"A","count":"3"})", kJson, 400,
         "invalid_type", "count", "count must be a number."},
        {"delay above its longest", http::verb::put, "/api/v1/replies",
         R"({"replies":[{"faults":{"delayMin":500,"delayMax":100}}]})", kJson, 400, "invalid_value",
         "replies[0].faults.delayMax", "delayMax must be 0 or at least delayMin (500)."},
        {"port above 65535", http::verb::put, "/api/v1/link", R"({"localPort":70000})", kJson, 400,
         "out_of_range", "localPort", "localPort must be 1 to 65535."},
        {"port below 1", http::verb::put, "/api/v1/link", R"({"remotePort":-1})", kJson, 400,
         "out_of_range", "remotePort", ""},
        {"baud", http::verb::put, "/api/v1/link", R"({"baud":9601})", kJson, 400, "out_of_range", "baud", ""},
        {"stop index", http::verb::put, "/api/v1/link", R"({"stop":0})", kJson, 400, "out_of_range", "stop", ""},
        {"link kind", http::verb::put, "/api/v1/link", R"({"type":"modem"})", kJson, 400, "invalid_value", "type", ""},
        {"above U+00FF", http::verb::post, "/api/v1/sends", R"({"type":"A","text":"\u20ac"})", kJson,
         400, "invalid_value", "text", "text holds a character above U+00FF."},
        {"reply with a line break", http::verb::put, "/api/v1/replies",
         R"({"replies":[{"type":"A","text":"a\r\nb"}]})", kJson, 400, "invalid_value",
         "replies[0].text", "A reply action cannot hold a line break."},
        {"reply type of two", http::verb::put, "/api/v1/replies", R"({"replies":[{"type":"PQ"}]})",
         kJson, 400, "invalid_value", "replies[0].type", "The message type is one character."},
        {"eleven replies", http::verb::put, "/api/v1/replies",
         R"({"replies":[{},{},{},{},{},{},{},{},{},{},{}]})", kJson, 400, "out_of_range", "replies", ""},
        {"fault range", http::verb::put, "/api/v1/replies",
         R"({"replies":[{"row":3,"faults":{"chance":101}}]})", kJson, 400, "out_of_range",
         "replies[0].faults.chance", "replies[0].faults.chance must be 0 to 100."},
        {"fault kind", http::verb::put, "/api/v1/replies", R"({"replies":[{"faults":{"when":"often"}}]})",
         kJson, 400, "invalid_value", "replies[0].faults.when", ""},
        {"row type of two", http::verb::put, "/api/v1/rows/1", R"({"type":"RS"})", kJson, 400,
         "invalid_value", "type", ""},
        {"row count kind", http::verb::put, "/api/v1/rows/1", R"({"count":true})", kJson, 400,
         "invalid_type", "count", "count must be a number (or the text of one)."},
        {"count", http::verb::post, "/api/v1/sends", R"({"type":"A","count":0})", kJson, 400,
         "out_of_range", "count", "The count must be greater than zero."},
        {"delay", http::verb::post, "/api/v1/sends", R"({"type":"A","delayMs":-1})", kJson, 400,
         "out_of_range", "delayMs", "The delay time must be greater than or equal to zero."},
        {"no type", http::verb::post, "/api/v1/sends", R"({"text":"x"})", kJson, 400, "missing_field",
         "type", "You must specify a message type."},
        {"unknown field, told back as sent", http::verb::post, "/api/v1/sends", "{\"\xC3\xA9\xC3\xA9\":1}",
         kJson, 400, "unknown_field", "\xC3\xA9\xC3\xA9", "Unknown field '\xC3\xA9\xC3\xA9'."},
        {"limit above 1000", http::verb::get, "/api/v1/messages?limit=1001", "", {}, 400, "out_of_range",
         "limit", "limit must be 1 to 1000."},
        {"wait above a minute", http::verb::get, "/api/v1/messages?wait=60001", "", {}, 400,
         "out_of_range", "wait", ""},
        {"bad since", http::verb::get, "/api/v1/messages?since=yesterday", "", {}, 400, "invalid_value", "since", ""},
        {"unknown parameter", http::verb::get, "/api/v1/messages?limt=5", "", {}, 400, "unknown_field", "limt", ""},
        {"no resource", http::verb::get, "/api/v1/nothing", "", {}, 404, "not_found", "", "No such resource."},
        {"no row", http::verb::get, "/api/v1/rows/10", "", {}, 404, "not_found", "", "No such row."},
        {"no send", http::verb::get, "/api/v1/sends/77", "", {}, 404, "not_found", "", "No such send."},
        {"method", http::verb::delete_, "/api/v1/status", "", kJson, 405, "method_not_allowed", "", ""},
        {"not running", http::verb::post, "/api/v1/rows/3/stop", "", kJson, 409, "not_running", "",
         "The row is not running."},
        {"no content type", http::verb::put, "/api/v1/link", "{}", {}, 415, "unsupported_media_type", "", ""},
        {"form post", http::verb::post, "/api/v1/batch-send", "",
         {{"Content-Type", "application/x-www-form-urlencoded"}}, 415, "unsupported_media_type", "", ""},
        {"delete with a body of another type", http::verb::delete_, "/api/v1/messages", "x",
         {{"Content-Type", "text/plain"}}, 415, "unsupported_media_type", "", ""},
        {"cross-site post", http::verb::post, "/api/v1/batch-send", "", cors, 403, "cross_site", "",
         "Cross-site requests are refused."},
        {"cross-site delete", http::verb::delete_, "/api/v1/messages", "", cors, 403, "cross_site", "", ""},
        {"cross-site read", http::verb::get, "/api/v1/status", "", {{"Origin", "http://evil.example"}},
         403, "cross_site", "", ""},
        {"rebound host", http::verb::get, "/api/v1/status", "", {{"Host", "evil.example:80"}}, 403,
         "host_refused", "", ""},
        {"127 lookalike", http::verb::get, "/api/v1/status", "", {{"Host", "127.0.0.1.evil.example"}},
         403, "host_refused", "", ""},
        {"body limit", http::verb::put, "/api/v1/link", big, kJson, 413, "body_too_large", "", ""},
        {"header limit", http::verb::get, "/api/v1/status", "", {{"X-Pad", std::string(9000, 'p')}},
         431, "header_too_large", "", ""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply;
        try {
            reply = Call(sim.port, c.method, c.target, c.body, c.headers);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        EXPECT_EQ(reply.status, c.status) << reply.raw.body();
        ASSERT_TRUE(reply.body.is_object() && reply.body["error"].is_object()) << reply.raw.body();
        const json& error = reply.body["error"];
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["field"], c.field.empty() ? json(nullptr) : json(c.field));
        if (!c.message.empty()) {
            EXPECT_EQ(error["message"], c.message);
        }
    }
    const Reply wrong = Call(sim.port, http::verb::delete_, "/api/v1/status", "", kJson);
    EXPECT_EQ(wrong.raw[http::field::allow], "GET, HEAD");
    // Nothing of it changed the settings.
    EXPECT_EQ(sim.prefs->Get_comm_prefs().LocalPort, sim.devicePort);
    EXPECT_EQ(sim.prefs->Get_reply_prefs(0).Type, "");
}

// What passes the rules: the same origin (port and all), an IPv6 loopback Host, HTTP/1.0
// without Host on loopback, a DELETE without a body and without a Content-Type.
TEST(ApiSafety, WhatTheRulesLetThrough) {
    Simulator sim;
    const std::string self = "http://127.0.0.1:" + std::to_string(sim.port);
    EXPECT_EQ(Call(sim.port, http::verb::get, "/api/v1/status", "", {{"Origin", self}}).status, 200);
    EXPECT_EQ(Call(sim.port, http::verb::get, "/api/v1/status", "",
                   {{"Origin", "http://127.0.0.1:" + std::to_string(sim.port + 1)}})
                  .status,
              403)
        << "another port is another site";
    EXPECT_EQ(Call(sim.port, http::verb::get, "/api/v1/status", "",
                   {{"Host", "[::1]:" + std::to_string(sim.port)}})
                  .status,
              200);
    EXPECT_EQ(Call(sim.port, http::verb::delete_, "/api/v1/messages", "", {}).status, 204);
    EXPECT_EQ(RawExchange(sim.port, "GET /api/v1/health HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(RawExchange(sim.port, "GET /api/v1/health HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 403", 0),
              0u);
}

// HEAD answers as GET would, without a body: the next response on the connection is read
// whole.
TEST(ApiSafety, HeadHasNoBodyAndKeepsTheConnectionInStep) {
    Simulator sim;
    const std::string answer = RawExchange(
        sim.port,
        "HEAD /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "HEAD /api/v1/link/actions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto second = answer.find("HTTP/1.1 405");
    const auto third = answer.find("HTTP/1.1 200", 1);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ASSERT_NE(second, std::string::npos) << answer;
    ASSERT_NE(third, std::string::npos) << answer;
    EXPECT_LT(second, third);
    EXPECT_EQ(answer.find("{"), answer.rfind("{\"status\":\"ok\"}")) << "only the GET has a body";
}

TEST(ApiSafety, TokenBearerInAnyCaseAndRepeatedFailuresSlowDown) {
    ApiServer::Options options;
    options.policy.token = "s3cret-s3cret-s3cret";
    options.authFailuresBeforeDelay = 3;
    options.authDelay = 3s;
    Simulator sim(options);
    const auto status = [&](const std::string& authorization) {
        return Call(sim.port, http::verb::get, "/api/v1/status", "", {{"Authorization", authorization}})
            .status;
    };
    EXPECT_EQ(status("Bearer s3cret-s3cret-s3cret"), 200);
    EXPECT_EQ(status("bearer s3cret-s3cret-s3cret"), 200);
    EXPECT_EQ(status("BEARER   s3cret-s3cret-s3cret"), 200);
    // An events stream is not granted before the token is checked.
    EXPECT_EQ(Call(sim.port, http::verb::get, "/api/v1/events").status, 401);
    EXPECT_EQ(status("Basic s3cret-s3cret-s3cret"), 401);
    EXPECT_EQ(status("Bearer s3cret-s3cret-s3cre"), 401);
    // The third failure: from now on this address waits before it is answered, so a reader
    // that gives it a second gets nothing yet.
    const std::string answer = RawExchange(
        sim.port, "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n\r\n", 1);
    EXPECT_EQ(answer, "") << "answered at once after repeated failures";
}

// Guesses from one address are looked at one a turn, however many connections carry them, and
// a right token among them does not clear the count. Bounds are from below: a slow machine
// only makes them easier to meet.
TEST(ApiSafety, GuessesOfOneAddressTakeTurnsAcrossConnections) {
    ApiServer::Options options;
    options.policy.token = "s3cret-s3cret-s3cret";
    options.authFailuresBeforeDelay = 2;
    options.authDelay = 300ms;
    Simulator sim(options);
    const std::string guess = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(RawExchange(sim.port, guess).rfind("HTTP/1.1 401", 0), 0u);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> guessers;
    std::vector<std::string> answers(5);
    for (std::string& answer : answers) guessers.emplace_back([&] { answer = RawExchange(sim.port, guess, 10); });
    for (std::thread& t : guessers) t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    for (const std::string& answer : answers) EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_GE(took, 5 * 300ms) << "five parallel guesses were looked at together";
    // A right token waits its turn and is served; the count stays: the next guess waits.
    EXPECT_EQ(Call(sim.port, http::verb::get, "/api/v1/status", "", {{"Authorization", "Bearer s3cret-s3cret-s3cret"}})
                  .status,
              200);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(RawExchange(sim.port, guess).rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "a right token cleared the count";
    // More waiting than the queue holds are refused unseen.
    std::vector<std::thread> flood;
    std::vector<std::string> floodAnswers(12);
    for (std::string& answer : floodAnswers) flood.emplace_back([&] { answer = RawExchange(sim.port, guess, 10); });
    for (std::thread& t : flood) t.join();
    EXPECT_TRUE(std::any_of(floodAnswers.begin(), floodAnswers.end(),
                            [](const std::string& a) { return a.rfind("HTTP/1.1 429", 0) == 0; }));
    const std::string metrics =
        Call(sim.port, http::verb::get, "/api/v1/metrics", "", {{"Authorization", "Bearer s3cret-s3cret-s3cret"}})
            .raw.body();
    EXPECT_NE(metrics.find("vantor_api_auth_failures_total"), std::string::npos) << metrics;
}

// Who is asking must be said once, and an origin is ours only with our scheme.
TEST(ApiSafety, DuplicateHeadersAndAnOriginOfAnotherSchemeAreRefused) {
    Simulator sim;
    const std::string host = "127.0.0.1:" + std::to_string(sim.port);
    struct Case {
        std::string headers;
        std::string status;
    };
    for (const Case& c : {Case{"Host: " + host + "\r\n", "200"},
                          Case{"Host: " + host + "\r\nOrigin: http://" + host + "\r\n", "200"},
                          Case{"Host: " + host + "\r\nOrigin: https://" + host + "\r\n", "403"},
                          Case{"Host: " + host + "\r\nHost: evil.example\r\n", "400"},
                          Case{"Host: evil.example\r\nHost: " + host + "\r\n", "400"},
                          Case{"Host: " + host + "\r\nOrigin: http://" + host + "\r\nOrigin: http://" + host + "\r\n", "400"}}) {
        const std::string answer =
            RawExchange(sim.port, "GET /api/v1/status HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.headers;
    }
}

// Reads an events stream until `count` events have come; returns their ids.
std::vector<std::uint64_t> ReadEvents(tcp::socket& socket, std::size_t count) {
    std::vector<std::uint64_t> ids;
    std::string pending;
    char chunk[65536];
    while (ids.size() < count) {
        const ssize_t n = BoundedRead(socket, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        if (const auto head = pending.find("\r\n\r\n"); pending.rfind("HTTP/", 0) == 0) {
            if (head == std::string::npos) continue;
            pending.erase(0, head + 4);
        }
        std::size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
            const std::string block = pending.substr(0, end);
            pending.erase(0, end + 2);
            // "id: <run>-<seq>"
            if (block.rfind("id: ", 0) == 0) ids.push_back(std::stoull(block.substr(block.find('-') + 1)));
        }
    }
    return ids;
}

tcp::socket OpenStream(asio::io_context& io, int port, const std::string& lastId) {
    tcp::socket socket(io);
    socket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!lastId.empty()) request += "Last-Event-ID: " + lastId + "\r\n";
    asio::write(socket, asio::buffer(request + "\r\n"));
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

TEST(ApiEvents, FloodArrivesWholeAndInOrderAndResumes) {
    Simulator sim;
    asio::io_context io;
    // Once the control thread has reported its link, nothing else is published meanwhile.
    for (int i = 0; i < 500 && sim.Get("status").body["link"]["open"] != true; ++i)
        std::this_thread::sleep_for(10ms);
    const std::uint64_t before = sim.Hub().LastSeq();
    tcp::socket stream = OpenStream(io, sim.port, std::to_string(before));
    constexpr std::size_t kFlood = 5000;
    std::thread flood([&] {
        for (std::size_t i = 0; i < kFlood; ++i) sim.Hub().PublishJson("status", {{"code", 0}});
    });
    const std::vector<std::uint64_t> ids = ReadEvents(stream, kFlood);
    flood.join();
    ASSERT_EQ(ids.size(), kFlood);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], before + 1 + i);

    // A stream that reconnects with the last id it saw gets what came after it.
    tcp::socket again = OpenStream(io, sim.port, std::to_string(before + kFlood - 3));
    EXPECT_EQ(
        ReadEvents(again, 3),
        (std::vector<std::uint64_t>{before + kFlood - 2, before + kFlood - 1, before + kFlood}));
}

// Only a write is timed: a quiet stream stays open past the stall time and gets its comments;
// a reader that takes nothing while events pile up is dropped at the stall time, not kept.
TEST(ApiEvents, AQuietStreamStaysAndOneThatTakesNothingIsDropped) {
    ApiServer::Options options;
    options.keepAlive = 1s;
    options.streamStall = 300ms;
    Simulator sim(options);
    asio::io_context io;
    {
        tcp::socket quiet = OpenStream(io, sim.port, "");
        std::string got;
        char chunk[4096];
        while (got.find(": keep-alive") == std::string::npos) {
            const ssize_t n = BoundedRead(quiet, chunk, sizeof chunk);
            ASSERT_GT(n, 0) << "closed or silent before its keep-alive; got: " << got;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }

    tcp::socket stalled(io);
    stalled.open(tcp::v4());
    const int small = 4096;
    ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sim.port)));
    asio::write(stalled, asio::buffer(std::string("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // Far more than the socket buffers hold, and nothing read meanwhile.
    const std::string filler(2000, 'x');
    for (int i = 0; i < 4000; ++i) sim.Hub().PublishJson("status", {{"filler", filler}});
    std::this_thread::sleep_for(1s);
    timeval timeout{5, 0};
    ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::size_t total = 0;
    ssize_t n = 0;
    char chunk[65536];
    while ((n = BoundedRead(stalled, chunk, sizeof chunk)) > 0) total += static_cast<std::size_t>(n);
    EXPECT_EQ(n, 0) << "the server closed it (not a time-out of ours)";
    EXPECT_LT(total, 4000u * filler.size()) << "dropped before all of it went";
}


// A refused PUT changes nothing: every field is checked before the link is touched. The link
// takes rates, bit counts and letters (a baud index still goes).
TEST(ApiLink, ValuesAreCheckedBeforeAnythingIsApplied) {
    Simulator sim;
    const std::size_t links = sim.Logged("link").size();
    const int moved = FreeTcpPort();
    const Reply refused = sim.Put("link", {{"localPort", moved}, {"remotePort", 70000}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"]["field"], "remotePort");
    EXPECT_EQ(sim.prefs->Get_comm_prefs().LocalPort, sim.devicePort);
    EXPECT_EQ(sim.Logged("link").size(), links) << "nothing reopened";

    const Reply put = sim.Put("link", {{"baud", 9600}, {"bits", 7}, {"stop", 2}, {"parity", "e"}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    const CommPrefs comm = sim.prefs->Get_comm_prefs();
    EXPECT_EQ(std::vector<int>({comm.Baud, comm.Bits, comm.Stop, comm.Parity}), std::vector<int>({4, 0, 1, 0}));
    EXPECT_EQ(put.body["baud"], 9600);
    EXPECT_EQ(put.body["parity"], "E");
    EXPECT_EQ(put.body["type"], "tcp-server");
    EXPECT_EQ(sim.Put("link", {{"baud", 0}}).body["baud"], 115200);
}

// Filters, and the long poll: an answer as soon as a message after `after` arrives.
TEST(ApiMessages, FiltersAndWaitingForTheNextMessage) {
    Simulator sim;
    Peer device(sim.devicePort);
    for (const auto& [type, text] : {std::pair{'A', "alpha one"}, {'B', "beta"}, {'A', "alpha \xE9"}}) {
        device.Write(WireFrame(type, 0, text));
        device.ReadFrame();
    }
    device.Write("\x01" "C\x02" "bad\x03" "000\r");  // a wrong block check
    device.ReadFrame();
    ASSERT_TRUE(Eventually([&] { return sim.Get("messages").body["last"] == 4; }));
    const auto texts = [&](const std::string& query) {
        std::vector<std::string> out;
        const Reply reply = sim.Get("messages?" + query);
        for (const json& m : reply.body["messages"]) out.push_back(m["text"]);
        return out;
    };
    EXPECT_EQ(texts("type=A"), (std::vector<std::string>{"alpha one", "alpha \u00e9"}));
    EXPECT_EQ(texts("text=alpha%20%C3%A9"), (std::vector<std::string>{"alpha \u00e9"}));
    EXPECT_EQ(texts("status=bad%20bcc"), (std::vector<std::string>{"bad"}));
    EXPECT_EQ(sim.Get("messages?type=B").body["messages"][0]["status"], "OK");
    const std::string firstTime = sim.Get("messages").body["messages"][0]["time"];
    EXPECT_EQ(texts("since=2000-01-01T00:00:00Z&type=B"), (std::vector<std::string>{"beta"}));
    EXPECT_EQ(texts("since=2999-01-01T00:00:00%2B01:00"), (std::vector<std::string>{}));
    EXPECT_EQ(texts("type=B&since=" + std::string(firstTime).replace(firstTime.find('+'), 1, "%2B")).size(), 1u);

    // Nothing yet: the request waits, and is answered when the next message arrives.
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        device.Write(WireFrame('W', 0, "waited"));
    });
    const Reply waited = sim.Get("messages?after=4&wait=10000&type=W");
    later.join();
    ASSERT_EQ(waited.body["messages"].size(), 1u) << waited.raw.body();
    EXPECT_EQ(waited.body["messages"][0]["text"], "waited");
    // And with nothing coming, an empty page once the time is up.
    EXPECT_TRUE(sim.Get("messages?after=5&wait=100").body["messages"].empty());
}

TEST(ApiSends, ListedPagedAndCancelled) {
    Simulator sim;
    Peer device(sim.devicePort);
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(sim.Post("sends", {{"type", "S"}, {"text", std::to_string(i)}, {"expandFlags", false}}).body["id"]);
        device.Answer("ok");
    }
    const json page = sim.Get("sends?after=" + std::to_string(ids[0]) + "&limit=1").body;
    ASSERT_EQ(page["sends"].size(), 1u);
    EXPECT_EQ(page["sends"][0]["id"], ids[1]);
    EXPECT_EQ(page["last"], ids[2]);
    // A run waiting out its delay is cancelled: nothing more goes out.
    const int run = sim.Post("sends", {{"type", "L"}, {"count", 3}, {"delayMs", 60000}}).body["id"];
    device.Answer("1");
    const std::string path = "/api/v1/sends/" + std::to_string(run);
    ASSERT_TRUE(Eventually([&] { return sim.Get(path.substr(8)).body["state"] == "accepted"; }));
    EXPECT_EQ(Call(sim.port, http::verb::delete_, path, "", {}).status, 204);
    EXPECT_FALSE(sim.Get(path.substr(8)).body["running"]);
    EXPECT_EQ(Call(sim.port, http::verb::delete_, path, "", {}).status, 409);
}

// Reset: messages, sends, statistics and the faults' counters start again; settings stay.
TEST(ApiReset, StartsTheRunAgainAndKeepsTheSettings) {
    Simulator sim;
    Peer device(sim.devicePort);
    // Every second message of type N goes unanswered.
    ASSERT_EQ(sim.Put("replies", {{"replies", {{{"type", "N"}, {"text", "n"},
                                                {"faults", {{"noAnswer", true}, {"when", "nth"}, {"everyN", 2}}}}}}})
                  .status,
              200);
    device.Write(WireFrame('N', 0, "1"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('N', ctrl::ACK, "n"));
    sim.Post("sends", {{"type", "S"}, {"expandFlags", false}});
    device.Answer("ok");
    ASSERT_TRUE(Eventually([&] { return sim.Get("status").body["counts"]["accepted"] == 1; }));

    EXPECT_EQ(sim.Post("reset").status, 200);
    const json status = sim.Get("status").body;
    EXPECT_EQ(status["counts"]["listed"], 0);
    EXPECT_EQ(status["counts"]["sent"], 0);
    EXPECT_EQ(status["counts"]["accepted"], 0);
    EXPECT_TRUE(sim.Get("sends").body["sends"].empty());
    EXPECT_EQ(sim.Get("replies").body["replies"][0]["text"], "n");
    // The count of N messages started again: the next one is the first, and answered.
    device.Write(WireFrame('N', 0, "2"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('N', ctrl::ACK, "n"));
    const std::string metrics = sim.Get("metrics").raw.body();
    EXPECT_NE(metrics.find("vantor_transactions_total{outcome=\"accepted\"} 0"), std::string::npos) << metrics;
}

// The OpenAPI document and the router, both ways: every documented operation is served (no
// 404, no 405), and every route is documented with the same methods.
TEST(ApiOpenApi, DocumentAndRouterAgree) {
    Simulator sim;
    const Reply served = sim.Get("openapi.json");
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.raw.body(), kOpenApiDocument);
    const json doc = json::parse(kOpenApiDocument);
    EXPECT_EQ(doc["openapi"], "3.1.0");
    std::map<std::string, std::set<std::string>> documented, routed;
    for (const auto& [path, operations] : doc["paths"].items())
        for (const auto& [method, operation] : operations.items()) {
            std::string upper = method;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            documented[path].insert(upper);
        }
    for (const ApiRoute& route : ApiRoutes())
        for (const char* method : route.methods) routed[route.path].insert(method);
    EXPECT_EQ(documented, routed);

    for (const auto& [path, methods] : documented) {
        for (const std::string& method : methods) {
            std::string target = "/api/v1" + path;
            if (const auto at = target.find("{row}"); at != std::string::npos) target.replace(at, 5, "1");
            if (const auto at = target.find("{id}"); at != std::string::npos) {
                // A send of its own, still running, for each operation on one.
                const int send = sim.Post("sends", {{"type", "S"}, {"count", 2}, {"delayMs", 60000}}).body["id"];
                target.replace(at, 4, std::to_string(send));
            }
            if (path == "/events") continue;  // a stream: its own tests
            SCOPED_TRACE(method + " " + target);
            if (path == "/devices/{id}") {
                // A device is only ever one of a fleet (tests/e2e/test_fleet.py): routed, and
                // refused for that reason, not as an unknown resource.
                const Reply reply = Call(sim.port, http::verb::get, target, "", Headers{});
                EXPECT_EQ(reply.status, 404);
                EXPECT_NE(reply.raw.body().find("no_fleet"), std::string::npos) << reply.raw.body();
                continue;
            }
            const std::string body = method == "PUT" ? "{}" : "";
            const Reply reply = Call(sim.port, http::string_to_verb(method), target, body,
                                     body.empty() && method != "POST" ? Headers{} : kJson);
            EXPECT_NE(reply.status, 404) << reply.raw.body();
            EXPECT_NE(reply.status, 405) << reply.raw.body();
        }
    }
}

// Event ids name the run; resuming from an id no longer kept, or of another run, starts
// with a gap event that names the first event sent.
TEST(ApiEvents, ResumingAcrossAGapSaysSo) {
    Simulator sim;
    asio::io_context io;
    const std::string run = sim.Hub().RunId();
    const auto firstBlocks = [&](const std::string& lastId) {
        tcp::socket stream = OpenStream(io, sim.port, lastId);
        std::string got;
        char chunk[65536];
        while (std::count(got.begin(), got.end(), '\n') < 12) {
            const ssize_t n = BoundedRead(stream, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got.substr(got.find("\r\n\r\n") + 4);
    };
    // Same run, kept: no gap, the next event.
    std::string same = firstBlocks(run + "-1");
    EXPECT_EQ(same.rfind("id: " + run + "-2\n", 0), 0u) << same;
    // Another run: a gap, then the oldest kept.
    std::string other = firstBlocks("0123456789abcdef-3");
    ASSERT_EQ(other.rfind("event: gap\ndata: ", 0), 0u) << other;
    const json gap = json::parse(other.substr(17, other.find('\n', 17) - 17));
    EXPECT_EQ(gap["from"], "0123456789abcdef-3");
    EXPECT_EQ(gap["firstId"], run + "-1");
    EXPECT_EQ(gap["reason"], "The id is of another run.");
    EXPECT_NE(other.find("\n\nid: " + run + "-1\n"), std::string::npos) << other;
    // This run, but past its latest event: said as such, not as another run's.
    const std::string ahead = firstBlocks(run + "-" + std::to_string(sim.Hub().LastSeq() + 1000));
    ASSERT_EQ(ahead.rfind("event: gap\ndata: ", 0), 0u) << ahead;
    EXPECT_EQ(json::parse(ahead.substr(17, ahead.find('\n', 17) - 17))["reason"],
              "The id lies past the latest event of this run.");
    // Kept no longer: after more than the hub keeps, the first ones are gone.
    // The core goes on publishing meanwhile (the link's own news), so the oldest kept is read
    // from the gap itself, not from the hub after the stream began.
    for (std::size_t i = 0; i < sim.Hub().Kept() + 10; ++i) sim.Hub().PublishJson("status", {{"code", 0}});
    const std::uint64_t firstBefore = sim.Hub().FirstKeptSeq();
    const std::string lost = firstBlocks(run + "-2");
    ASSERT_EQ(lost.rfind("event: gap\ndata: ", 0), 0u) << lost.substr(0, 300);
    const json lostGap = json::parse(lost.substr(17, lost.find('\n', 17) - 17));
    const std::uint64_t first = lostGap["first"].get<std::uint64_t>();
    EXPECT_GE(first, firstBefore);
    EXPECT_GT(first, 3u);
    EXPECT_NE(lost.find("\n\nid: " + run + "-" + std::to_string(first) + "\n"), std::string::npos);
}

// A request that comes back within a second (its socket gives up after that): the status
// line, or "" when none came.
std::string WithinASecond(int port, const std::string& request) {
    return RawExchange(port, request, 1).substr(0, 12);
}

// Slots cannot be held out of reach: a thousand connections that send nothing or trickle
// their header in do not keep a real request from being served; a header not complete in
// time closes its connection.
TEST(ApiSlots, IdleAndSlowConnectionsDoNotKeepARequestOut) {
    ApiServer::Options options;
    options.headerTimeout = 2s;
    Simulator sim(options);
    asio::io_context io;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sim.port));
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 1000; ++i) {
        held.push_back(std::make_unique<tcp::socket>(io));
        boost::system::error_code ec;
        held.back()->connect(server, ec);
        // Every other one starts a header it never finishes.
        if (!ec && i % 2 == 1) asio::write(*held.back(), asio::buffer(std::string("GET /api/v1/status HTTP/1.1\r\nHo")), ec);
    }
    EXPECT_EQ(WithinASecond(sim.port, "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200");
    // The newest slow one (still held: the oldest went first) is closed when its time is up.
    tcp::socket& slow = *held.back();
    timeval timeout{5, 0};
    ::setsockopt(slow.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    EXPECT_EQ(BoundedRead(slow, &byte, 1), 0) << "closed by the server";
    EXPECT_EQ(WithinASecond(sim.port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200");
}

// Event streams have their own limit, and a stream whose reader went away frees its slot at
// once, not at its next write.
TEST(ApiSlots, StreamsHaveTheirOwnLimitAndClosedOnesAreNoticedAtOnce) {
    ApiServer::Options options;
    options.maxStreams = 4;
    options.keepAlive = 60s;  // nothing is written to a quiet stream meanwhile
    Simulator sim(options);
    asio::io_context io;
    const auto open = [&] {
        tcp::socket stream = OpenStream(io, sim.port, "");
        char head[12];
        const ssize_t n = BoundedRead(stream, head, sizeof head);
        return std::make_pair(std::move(stream), std::string(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    };
    // Opened and closed by the reader, again and again: each one's slot comes free.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(Eventually([&] { return open().second == "HTTP/1.1 200"; })) << "stream " << i;
    std::vector<tcp::socket> streams;
    ASSERT_TRUE(Eventually([&] {
        auto [stream, head] = open();
        if (head != "HTTP/1.1 200") return false;
        streams.push_back(std::move(stream));
        return streams.size() == 4;
    }));
    EXPECT_EQ(open().second, "HTTP/1.1 503");
    EXPECT_EQ(WithinASecond(sim.port, "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200")
        << "other requests go on";
    // A web page's script cannot hold a stream open: the origin is checked on GET too.
    EXPECT_EQ(Call(sim.port, http::verb::get, "/api/v1/events", "", {{"Origin", "http://evil.example"}}).status, 403);
    streams.pop_back();
    EXPECT_TRUE(Eventually([&] { return open().second == "HTTP/1.1 200"; }));
}

// A body announced past 1 MiB is refused from its header, without waiting for the body.
TEST(ApiSafety, AnOversizedBodyIsRefusedFromItsHeader) {
    Simulator sim;
    EXPECT_EQ(WithinASecond(sim.port,
                            "PUT /api/v1/link HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 2000000\r\n\r\n{"),
              "HTTP/1.1 413");
}

// TLS: the same API over Beast's SSL stream; a plain request to it gets no HTTP answer.
TEST(ApiTls, ServesOverTls) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vantor-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl makes a test certificate";
    ApiServer::Options options;
    options.certFile = cert;
    options.keyFile = key;
    {
        Simulator sim(options);
        EXPECT_EQ(sim.api->Url(), "https://127.0.0.1:" + std::to_string(sim.port) + "/api/v1");
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.load_verify_file(cert);
        context.set_verify_mode(asio::ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(io, context);
        beast::get_lowest_layer(stream).connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sim.port)));
        stream.handshake(asio::ssl::stream_base::client);
        http::request<http::string_body> request{http::verb::get, "/api/v1/status", 11};
        request.set(http::field::host, "127.0.0.1");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(json::parse(response.body())["link"]["kind"], "tcp-server");
        EXPECT_EQ(RawExchange(sim.port, "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2)
                      .rfind("HTTP/", 0),
                  std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

// Files a caller names: only regular files, only inside the simulator's folder, refused at once
// and without quoting what lies outside. /dev/zero once ate the memory; a FIFO hung the core.
TEST(ApiScenario, HostilePathsAreRefusedAtOnceAndQuoteNothing) {
    Simulator sim;
    ASSERT_EQ(::mkfifo((sim.dir / "fifo.json").c_str(), 0600), 0);
    {
        std::ofstream((sim.dir / "sub.lua").string()) << "x = 1\n";
        std::ofstream((sim.dir.parent_path() / ("vantor-secret-" + std::to_string(::getpid()))).string())
            << "root:TOKEN-OF-ANOTHER:0\n";
    }
    const std::string outside = (sim.dir.parent_path() / ("vantor-secret-" + std::to_string(::getpid()))).string();
    const json states = {"a"};
    struct Case {
        const char* path;
        json body;
        const char* code;
        const char* says;
    };
    const Case cases[] = {
        {"scenario", {{"file", "/dev/zero"}}, "invalid_scenario", "outside the folder"},
        {"scenario", {{"file", outside}}, "invalid_scenario", "outside the folder"},
        {"scenario", {{"file", "../" + std::filesystem::path(outside).filename().string()}}, "invalid_scenario", "outside the folder"},
        {"scenario", {{"file", "fifo.json"}}, "invalid_scenario", "not a regular file (a FIFO)"},
        {"scenario", {{"scenario", {{"states", states}, {"script", "/dev/zero"}}}}, "invalid_scenario", "outside the folder"},
        {"scenario", {{"scenario", {{"states", states}, {"script", outside}}}}, "invalid_scenario", "outside the folder"},
        {"scenario", {{"scenario", {{"states", states}, {"script", "fifo.json"}}}}, "invalid_scenario", "not a regular file"},
        {"expectations", {{"file", "/dev/zero"}}, "invalid_expectations", "outside the folder"},
        {"expectations", {{"file", "fifo.json"}}, "invalid_expectations", "not a regular file"},
    };
    for (const Case& c : cases) {
        const Reply reply = sim.Put(c.path, c.body);
        EXPECT_EQ(reply.status, 400) << c.body.dump();
        EXPECT_EQ(reply.body["error"]["code"], c.code) << reply.raw.body();
        EXPECT_NE(reply.raw.body().find(c.says), std::string::npos) << reply.raw.body();
        EXPECT_EQ(reply.raw.body().find("TOKEN-OF-ANOTHER"), std::string::npos) << reply.raw.body();
    }
    // A replay reads recordings anywhere the user points, but only regular files.
    for (const char* file : {"/dev/zero", "fifo.json"}) {
        const std::string path = std::string(file) == "fifo.json" ? (sim.dir / file).string() : file;
        const Reply reply = sim.Post("replay", {{"action", "start"}, {"file", path}});
        EXPECT_EQ(reply.status, 400) << reply.raw.body();
        EXPECT_NE(reply.raw.body().find("not a regular file"), std::string::npos) << reply.raw.body();
    }
    // Inside the folder, a script beside the scenario loads.
    EXPECT_EQ(sim.Put("scenario", {{"scenario", {{"states", states}, {"script", "sub.lua"}}}}).status, 200);
    std::filesystem::remove(outside);
    EXPECT_EQ(sim.Get("health").status, 200) << "the core still answers";
}

// Ready means the link is open: a server listening with nobody connected is ready, one whose
// port is taken is not, and says why.
TEST(ApiLink, ReadyWhileListeningAndNotWhenTheLinkCannotOpen) {
    Simulator sim;
    ASSERT_TRUE(Eventually([&] { return sim.Get("ready").status == 200; })) << sim.Get("ready").raw.body();
    EXPECT_EQ(sim.Get("ready").body["ready"], true);
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_EQ(sim.Put("link", {{"localPort", taken.local_endpoint().port()}}).status, 200);
    ASSERT_TRUE(Eventually([&] { return sim.Get("ready").status == 503; }));
    const Reply ready = sim.Get("ready");
    EXPECT_EQ(ready.body["ready"], false);
    EXPECT_NE(ready.body["reason"].get<std::string>().find("in use"), std::string::npos) << ready.raw.body();
}

// Bytes, a hold or a drop with nobody connected are refused, never kept for whoever connects
// next; with a client they reach it. What the link's kind cannot do (a break on a TCP server)
// is refused as that, connected or not, and never reaches the link.
TEST(ApiLink, LinkActionsWithNobodyConnectedAreRefused) {
    Simulator sim;
    ASSERT_TRUE(Eventually([&] { return sim.Get("ready").status == 200; }));
    const auto refused = [&sim](const json& action, const char* code) {
        const Reply reply = sim.Post("link/actions", action);
        EXPECT_EQ(reply.status, 409) << action.dump();
        EXPECT_EQ(reply.body["error"]["code"], code) << reply.raw.body();
        EXPECT_EQ(reply.body["error"]["field"], "action") << reply.raw.body();
        return reply;
    };
    for (const json& action : {json{{"action", "raw"}, {"bytes", "early"}}, json{{"action", "xoff"}, {"ms", 100}},
                               json{{"action", "drop"}}})
        refused(action, "not_connected");
    EXPECT_EQ(refused({{"action", "break"}}, "not_supported").body["error"]["message"],
              "TCP/IP Server cannot send a break.");
    Peer device(sim.devicePort);
    ASSERT_TRUE(Eventually([&] { return sim.Get("status").body["link"]["connected"] == true; }));
    const std::size_t logged = sim.Logged("linkAction").size();
    refused({{"action", "break"}}, "not_supported");
    EXPECT_EQ(sim.Logged("linkAction").size(), logged) << "a refused break was carried out";
    EXPECT_EQ(sim.Post("link/actions", {{"action", "raw"}, {"bytes", "late"}}).status, 200);
    EXPECT_EQ(device.ReadBytes(4), "late") << "the refused bytes were kept for the client";
}

// A link kind whose address field is another's is not opened on the other's value.
TEST(ApiLink, AVirtualPortNeedsItsPath) {
    Simulator sim;
    Reply reply = sim.Put("link", {{"type", "pty"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["error"]["code"], "missing_field");
    EXPECT_EQ(reply.body["error"]["field"], "port");
    EXPECT_EQ(sim.Get("link").body["type"], "tcp-server") << "a refused request changes nothing";
    reply = sim.Put("link", {{"type", "pty"}, {"port", ""}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["error"]["field"], "port");
}

// A scenario through the API: it answers before the table from the next message on, one that
// does not load changes nothing, its expectations are judged live, and stopping it gives the
// link back to the table.
TEST(ApiScenario, LoadJudgeAndStop) {
    Simulator sim;
    ASSERT_EQ(sim.Put("replies", {{"replies", {{{"type", "L"}, {"text", "TABLE"}}}}}).status, 200);
    const json scenario = {
        {"name", "gate"},
        {"start", "locked"},
        {"states", {{"locked", json::object()}, {"open", json::object()}}},
        {"rules",
         {{{"name", "login"}, {"state", "locked"}, {"type", "L"}, {"text", {{"regex", "PASS (\\w+)"}}},
           {"set", {{"who", "$1"}}}, {"reply", "HI $1"}, {"goto", "open"}},
          {{"name", "refuse"}, {"state", "open"}, {"type", "L"}, {"reply", {{"text", "NO"}, {"action", "NAK Error"}}}}}}};
    Reply put = sim.Put("scenario", {{"scenario", scenario}});
    ASSERT_EQ(put.status, 200) << put.raw.body();
    EXPECT_EQ(put.body["state"], "locked");
    EXPECT_EQ(sim.Get("status").body["scenario"]["running"], true);
    // Refused whole, with the place; the running one goes on.
    const struct {
        json body;
        const char* code;
    } refused[] = {
        {{{"scenario", {{"start", "nowhere"}, {"states", {{"a", json::object()}}}}}}, "invalid_scenario"},
        {{{"file", (sim.dir / "missing.json").string()}}, "invalid_scenario"},
        {{{"file", "x"}, {"scenario", scenario}}, "missing_field"},
        {json::object(), "missing_field"},
        {{{"scenario", scenario}, {"extra", 1}}, "unknown_field"},
    };
    for (const auto& r : refused) {
        const Reply reply = sim.Put("scenario", r.body);
        EXPECT_EQ(reply.status, 400) << r.body.dump();
        EXPECT_EQ(reply.body["error"]["code"], r.code) << reply.raw.body();
    }
    const json expectations = {{"expect",
                                {{{"name", "logs in once"}, {"message", {{"type", "L"}}}, {"exactly", 1}},
                                 {{"name", "every message matched"}, {"noUnmatched", true}}}}};
    Reply judged = sim.Put("expectations", {{"expectations", expectations}});
    ASSERT_EQ(judged.status, 200) << judged.raw.body();
    EXPECT_EQ(judged.body["verdict"], "pending");

    Peer device(sim.devicePort);
    device.Write(WireFrame('L', 0, "PASS ann"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('L', ctrl::ACK, "HI ann"));
    ASSERT_TRUE(Eventually([&] { return sim.Get("scenario").body["state"] == "open"; }));
    const json view = sim.Get("scenario").body;
    EXPECT_EQ(view["variables"]["who"], "ann");
    EXPECT_EQ(view["rules"][0]["hits"], 1);
    ASSERT_TRUE(Eventually([&] { return sim.Get("messages").body["messages"].size() == 1; }));
    EXPECT_EQ(sim.Get("messages").body["messages"][0]["rule"], "rule 1 'login'");
    // The second login is refused by the scenario, and breaks "exactly once" at once.
    device.Write(WireFrame('L', 0, "PASS bob"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('L', ctrl::NAK, "NO"));
    ASSERT_TRUE(Eventually([&] { return sim.Get("verify").body["verdict"] == "failed"; }));
    const json verdict = sim.Get("verify").body;
    EXPECT_EQ(verdict["expectations"][0]["verdict"], "failed");
    EXPECT_FALSE(verdict["expectations"][0]["evidence"].empty());
    EXPECT_EQ(verdict["expectations"][1]["verdict"], "holding");
    EXPECT_EQ(sim.Get("status").body["scenario"]["expectations"]["failed"], 1);
    EXPECT_FALSE(sim.Logged("expectation").empty());

    // Stopped: the table answers again; dropped expectations leave nothing to judge.
    EXPECT_EQ(Call(sim.port, http::verb::delete_, "/api/v1/scenario", "", {}).status, 204);
    device.Write(WireFrame('L', 0, "PASS cy"));
    EXPECT_EQ(device.ReadFrame(), WireFrame('L', ctrl::ACK, "TABLE"));
    EXPECT_EQ(sim.Get("scenario").body["running"], false);
    EXPECT_EQ(Call(sim.port, http::verb::delete_, "/api/v1/expectations", "", {}).status, 204);
    EXPECT_EQ(sim.Get("verify").body["verdict"], "none");
    // Loaded from no file: there is nothing to read again.
    EXPECT_EQ(sim.Post("scenario/reload").status, 409);
}

// Two clients of the server are two sessions: each listed with its peer and counts, each
// message and send naming its own, and a scenario's state kept apart for each.
TEST(ApiSessions, EachClientIsASessionOfItsOwn) {
    Simulator sim;
    ASSERT_TRUE(Eventually([&] { return sim.Get("ready").status == 200; }));
    const json scenario = {
        {"name", "gate"},
        {"start", "locked"},
        {"states", {{"locked", json::object()}, {"open", json::object()}}},
        {"rules",
         {{{"name", "login"}, {"state", "locked"}, {"type", "L"}, {"reply", "WELCOME"}, {"goto", "open"}},
          {{"name", "again"}, {"state", "open"}, {"type", "L"}, {"reply", {{"text", "ALREADY"}, {"action", "NAK Error"}}}}}}};
    ASSERT_EQ(sim.Put("scenario", {{"scenario", scenario}}).status, 200);
    Peer one(sim.devicePort), two(sim.devicePort);
    ASSERT_TRUE(Eventually([&] { return sim.Get("sessions").body["sessions"].size() == 2; }));
    // The first client's login moves its own session on; the second's starts from the start.
    one.Write(WireFrame('L', 0, "me"));
    EXPECT_EQ(one.ReadFrame(), WireFrame('L', ctrl::ACK, "WELCOME"));
    one.Write(WireFrame('L', 0, "me again"));
    EXPECT_EQ(one.ReadFrame(), WireFrame('L', ctrl::NAK, "ALREADY"));
    two.Write(WireFrame('L', 0, "you"));
    EXPECT_EQ(two.ReadFrame(), WireFrame('L', ctrl::ACK, "WELCOME"));

    json sessions;
    ASSERT_TRUE(Eventually([&] {
        sessions = sim.Get("sessions").body["sessions"];
        return sessions.size() == 2 && sessions[1]["received"] == 1;
    })) << sessions.dump();
    EXPECT_EQ(sessions[0]["session"], 1);
    EXPECT_EQ(sessions[0]["received"], 2);
    EXPECT_EQ(sessions[0]["answered"], 2);
    EXPECT_EQ(sessions[1]["session"], 2);
    EXPECT_NE(sessions[0]["peer"], sessions[1]["peer"]);
    EXPECT_EQ(sessions[1]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    const json mine = sim.Get("messages?session=2").body["messages"];
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["text"], "you");
    EXPECT_EQ(mine[0]["session"], 2);

    // A send naming the second session reaches it alone, and its answer ends it.
    const Reply sent = sim.Post("sends", {{"type", "Q"}, {"text", "FOR-TWO"}, {"session", 2}});
    ASSERT_EQ(sent.status, 201) << sent.raw.body();
    EXPECT_EQ(two.Answer("GOT"), WireFrame('Q', 0, "FOR-TWO"));
    const std::string id = std::to_string(sent.body["id"].get<int>());
    ASSERT_TRUE(Eventually([&] { return sim.Get("sends/" + id).body["state"] == "accepted"; }));
    EXPECT_EQ(sim.Get("sends/" + id).body["session"], 2);
    EXPECT_EQ(sim.Post("link/actions", {{"action", "raw"}, {"bytes", "ONE"}, {"session", 1}}).status, 200);
    EXPECT_EQ(one.ReadBytes(3), "ONE") << "the first client gets the raw bytes, and nothing before them";
    // A session that is not open is refused by name.
    for (const auto& [path, body] : {std::pair<const char*, json>{"sends", {{"type", "Q"}, {"session", 9}}},
                                     {"link/actions", {{"action", "drop"}, {"session", 9}}}}) {
        const Reply refused = sim.Post(path, body);
        EXPECT_EQ(refused.status, 409) << path;
        EXPECT_EQ(refused.body["error"]["code"], "session_not_open") << path;
        EXPECT_EQ(refused.body["error"]["field"], "session") << path;
    }
    // Dropping the second session leaves the first connected.
    EXPECT_EQ(sim.Post("link/actions", {{"action", "drop"}, {"session", 2}}).status, 200);
    ASSERT_TRUE(Eventually([&] { return sim.Get("sessions").body["sessions"].size() == 1; }));
    EXPECT_EQ(sim.Get("sessions").body["sessions"][0]["session"], 1);
    EXPECT_EQ(two.ReadSome(), "") << "the dropped client's connection ends";
}
