/*
 * Drives the engine's HTTP calls against a scripted FakeDevice and checks both ends of each
 * exchange: the request the device recorded and the result the caller gets. A test scripts the
 * reply first, makes the call, then reads device.requests(); that record accumulates, so it is
 * cleared wherever a later call's request is counted alone. Status readers take the credential as
 * an argument, commands take it from the settings behind the core's proxy, and uploads must carry
 * none. Status queries are expected on port 80, commands and uploads on port 8080.
 */
#include "core/Core.h"

#include "DeviceProtocol.h"
#include "core/Identifiers.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/TempHome.h"
#include "support/Json.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace {

using fixtures::FakeDevice;
using fixtures::RecordedRequest;
using zr::portal::Core;
namespace id = zr::portal::id;
namespace json = zr::json;

const std::string kCredential = "user:pass";
// The Authorization value that HTTP Basic gives for kCredential; change the two together.
const std::string kBasic = "Basic dXNlcjpwYXNz";

// A firmware product of the given identifier at the device's address.
zr::portal::ProductPtr productAt(const char* type, const FakeDevice& device) {
    // The address carries no port: the sender has to add its own, which is why CommandShape can
    // check for 8080. The Version is left at its default, which isValid() reports as not valid.
    return std::make_shared<zr::portal::Product>(type, "dev", device.address().c_str(), Version());
}

// An engine whose settings carry the credential.
struct Engine {
    // Declared before core, so it is constructed first and destroyed last, and the core's whole
    // life falls inside that of the temporary home.
    fixtures::TempHome home;
    Core core;
    Engine() {
        auto* proxy = new fixtures::FakeProxy;
        // Set before the proxy is handed over, so the core has the credential from its first look
        // at the settings.
        proxy->set(zr::portal::setting::kHttpCredential, kCredential);
        core.setProxy(proxy);
    }
};

RecordedRequest onlyRequest(const FakeDevice& device) {
    const auto requests = device.requests().all();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. With no request
    // recorded, an empty record goes back and the caller's own checks fail, instead of back()
    // being called on an empty vector.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.back();
}

TEST(CoreHttp, StatusQueryShape) {
    FakeDevice device;
    // The value is JSON text, so the string keeps its quotes inside the raw literal; the reader
    // must hand back S-1 without them.
    device.setStatusValue("$.identity.serial", R"("S-1")");
    EXPECT_EQ(Core::readDeviceSerial(device.address().c_str(), kCredential), "S-1");
    const RecordedRequest query = onlyRequest(device);
    EXPECT_EQ(query.method, "GET");
    EXPECT_EQ(query.port, 80);
    EXPECT_EQ(query.target, "/API/get_device_status:$.identity.serial");
    EXPECT_EQ(query.header("Authorization"), kBasic);
    // Compared with the linked libcurl's own version text, so upgrading the library does not break
    // the check.
    EXPECT_EQ(query.header("User-Agent"), curl_version());

    // No credential configured: none is sent, not an empty one.
    device.requests().clear();
    // The returned serial is ignored; this call is made only for the request it leaves.
    Core::readDeviceSerial(device.address().c_str(), "");
    EXPECT_FALSE(onlyRequest(device).hasHeader("Authorization"));
}

TEST(CoreHttp, CommandShape) {
    FakeDevice device;
    Engine engine;
    EXPECT_TRUE(engine.core.sendCommand(productAt(id::KESTAR_FIRMWARE, device), "reboot"));
    const RecordedRequest command = onlyRequest(device);
    EXPECT_EQ(command.method, "POST");
    EXPECT_EQ(command.port, 8080);
    EXPECT_EQ(command.target, "/commands/reboot");
    EXPECT_EQ(command.header("Content-Type"), "application/json");
    EXPECT_TRUE(command.body.empty());
    // The header must be absent altogether: "Content-Length: 0" would fail here even though the
    // body is empty.
    EXPECT_FALSE(command.hasHeader("Content-Length"));
    EXPECT_EQ(command.header("Authorization"), kBasic);
    EXPECT_EQ(command.header("User-Agent"), curl_version());
}

TEST(CoreHttp, CommandResult) {
    FakeDevice device;
    Engine engine;
    struct Case {
        const char* type;
        int status;
        bool result;
        // Requests expected at the device. It separates two kinds of false: KESTAR with 204 sends
        // one request and is turned down by its status, since 200 is the one status here that
        // counts as success, while ORVEN with 200 sends none, so the refusal comes before any
        // traffic.
        size_t sent;
    } cases[] = {
        {id::KESTAR_FIRMWARE, 200, true, 1},  {id::KESTAR_FIRMWARE, 204, false, 1},
        {id::KESTAR_FIRMWARE, 500, false, 1}, {id::ORVEN_FIRMWARE, 200, false, 0},
        {id::VANTO_FIRMWARE, 200, false, 0},  {id::REDAZERA, 200, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.status));
        device.requests().clear();
        device.setCommandStatus(c.status);
        EXPECT_EQ(engine.core.sendCommand(productAt(c.type, device), "reboot"), c.result);
        EXPECT_EQ(device.requests().all().size(), c.sent);
    }
    // A null product is an accepted argument that answers false.
    EXPECT_FALSE(engine.core.sendCommand(nullptr, "reboot"));
}

TEST(CoreHttp, UploadShapeAndResult) {
    fixtures::TempHome home;
    const std::string package = home.file("KESTAR_2.1.0.bin");
    fixtures::writeFile(package, std::string(300 * 1024, 'f'));
    FakeDevice device;
    struct Case {
        const char* what;
        FakeDevice::Upload mode;
        int status;
        // Three outcomes are kept apart. With 500 the transfer completes (code 0, httpCode 500)
        // but the body is not taken; with 204 it is taken, unlike a command answered 204; a cut
        // connection gives a non-zero code and leaves httpCode at 0.
        bool succeeds; // the transfer completed
        long answer;
        bool taken;
    } cases[] = {
        {"accepted", FakeDevice::Upload::Accept, 200, true, 200, true},
        {"refused with 500: a completed transfer, body not taken", FakeDevice::Upload::Refuse, 500,
         true, 500, false},
        {"answered 204", FakeDevice::Upload::Refuse, 204, true, 204, true},
        {"cut mid-body", FakeDevice::Upload::Cut, 200, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.requests().clear();
        device.setUpload(c.mode, c.status, 64 * 1024);
        const zr::portal::UploadResult result =
            zr::portal::uploadFirmware(device.address().c_str(), package);
        // The streamed libcurl text shows in the output only when the expectation fails, naming
        // the transfer error behind the mismatch.
        EXPECT_EQ(result.code == 0, c.succeeds) << curl_easy_strerror(CURLcode(result.code));
        EXPECT_EQ(result.httpCode, c.answer);
        EXPECT_EQ(result.taken(), c.taken);
        const RecordedRequest upload = onlyRequest(device);
        EXPECT_EQ(upload.method, "POST");
        EXPECT_EQ(upload.port, 8080);
        EXPECT_EQ(upload.target, "/commands/upload");
        EXPECT_EQ(upload.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        // libcurl may add "Expect: 100-continue" to a large POST by itself; the upload must go out
        // without it.
        EXPECT_FALSE(upload.hasHeader("Expect"));
        EXPECT_FALSE(upload.hasHeader("Authorization"));
        EXPECT_FALSE(upload.hasHeader("User-Agent"));
        // ASSERT, because the next lines index parts[0]. It holds for the cut upload too, whose
        // part must have been recorded before the connection ended.
        ASSERT_EQ(upload.parts.size(), 1u);
        // The part name is fixed, while the file name is the last component of the package's path.
        EXPECT_EQ(upload.parts[0].name, "firmware.bin");
        EXPECT_EQ(upload.parts[0].fileName, "KESTAR_2.1.0.bin");
        // Only a completed transfer promises all 300 * 1024 bytes; after a cut the count is left
        // unchecked.
        if (c.succeeds) {
            EXPECT_EQ(upload.parts[0].bytes, 300u * 1024u);
        }
    }
    // A package that cannot be read must show up as a non-zero code; which code is left open.
    EXPECT_NE(zr::portal::uploadFirmware(device.address().c_str(), home.file("missing.bin")).code,
              0);
}

// A device may answer the upload only after writing its flash: a pause longer than the stall
// limit of status queries must not cut the upload.
TEST(CoreHttp, UploadWaitsForALateAnswer) {
    fixtures::TempHome home;
    const std::string package = home.file("fw.bin");
    fixtures::writeFile(package, std::string(1024, 'f'));
    FakeDevice device;
    device.setUpload(FakeDevice::Upload::Hold);
    // uploadFirmware blocks until the device answers, so it runs on its own thread while this one
    // controls the device.
    auto upload = std::async(std::launch::async, [&] {
        return zr::portal::uploadFirmware(device.address().c_str(), package);
    });
    ASSERT_TRUE(device.waitForUpload(std::chrono::seconds(10)));
    // Here timeout is the passing result: the call is still waiting after 12 seconds. Had the
    // upload been cut, the future would be ready.
    EXPECT_EQ(upload.wait_for(std::chrono::seconds(12)), std::future_status::timeout);
    device.releaseUpload();
    EXPECT_TRUE(upload.get().taken());
}

// A device that accepts the connection and never answers holds no thread for ever.
TEST(CoreHttp, SilentDeviceTimesOut) {
    FakeDevice device;
    // A good serial is scripted, so the empty result below can come only from the silence and not
    // from a missing value.
    device.setStatusValue("$.identity.serial", R"("S-1")");
    device.setSilent(true);
    Engine engine;
    const auto start = std::chrono::steady_clock::now();
    // Both calls run at once, so their waits overlap instead of adding up. The futures are
    // declared after device and engine: the destructor of a std::async future waits for its
    // thread, so what the lambdas capture by reference outlives the calls even when an ASSERT
    // returns early.
    auto serial = std::async(std::launch::async, [&] {
        return Core::readDeviceSerial(device.address().c_str(), kCredential);
    });
    auto command = std::async(std::launch::async, [&] {
        return engine.core.sendCommand(productAt(id::KESTAR_FIRMWARE, device), "reboot");
    });
    ASSERT_EQ(serial.wait_for(std::chrono::seconds(25)), std::future_status::ready);
    ASSERT_EQ(command.wait_for(std::chrono::seconds(25)), std::future_status::ready);
    EXPECT_EQ(serial.get(), "");
    EXPECT_FALSE(command.get());
    // Guards against passing for the wrong reason: calls that failed at once, say on a refused
    // connection, would also return empty and false. The clock covers both calls, so this bounds
    // the slower one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CoreHttp, HelperRecords) {
    FakeDevice device;
    const char* headers[] = {"X-One: 1", "X-Two: 2"};
    const std::string url = device.address() + ":8080/commands/echo";
    // The length 4 is shorter than the text on purpose: the device must receive "payl", which
    // shows that the body is sent by length and not up to its terminator.
    auto posted = Core::httpPost("named", url.c_str(), headers, 2, "payload", 4, kCredential);
    EXPECT_EQ(posted->name, "named");
    EXPECT_EQ(posted->http_code, 200);
    EXPECT_TRUE(posted->error.empty());
    EXPECT_NE(posted->headers.find("HTTP/1.1 200"), std::string::npos);
    // Stays at the default of the response struct even after a completed transfer, so callers
    // cannot take a duration from this helper.
    EXPECT_EQ(posted->total_time, 0.0);
    const RecordedRequest request = onlyRequest(device);
    EXPECT_EQ(request.body, "payl");
    EXPECT_EQ(request.header("X-One"), "1");
    EXPECT_EQ(request.header("X-Two"), "2");

    // Nothing listens on port 81: the transfer fails, the status stays 0.
    const std::string closed = device.address() + ":81/";
    // A null name is allowed and reads back as an empty string.
    auto failed = Core::httpGet(nullptr, closed.c_str(), kCredential);
    EXPECT_EQ(failed->http_code, 0);
    EXPECT_FALSE(failed->error.empty());
    EXPECT_TRUE(failed->name.empty());
}

// Every value from a device is checked: wrong kinds, missing members, failures and bodies that
// are not JSON all read as "no value".
TEST(CoreHttp, ReadersOverDeviceReplies) {
    FakeDevice device;
    const char* address = device.address().c_str();
    // Each lambda sends a new query when called. The rows below store them uncalled, so the
    // request goes out only after that row's reply is in place.
    auto serial = [&] { return Core::readDeviceSerial(address, kCredential); };
    auto capable = [&] { return Core::isDanteCapable(address, kCredential); };
    auto inputs = [&] { return Core::hasDeviceInputs(address, kCredential); };
    auto version = [&] { return Core::readDeviceFirmwareVersion(address, kCredential); };
    // Shared by a 200 row and a 404 row: the same good body is read in one and refused in the
    // other, so the status alone decides.
    const std::string ok = FakeDevice::envelope(R"("S-9")");
    // A row pairs one complete reply with the reading expected of it. The error member must be
    // exactly "Success": "success", "Busy", the number 1 and a missing member all lose the value.
    // Kinds matter as well: dante_capable accepts true and 1 but not the text "true", and an input
    // count of 2 counts while "2" does not.
    struct Case {
        const char* selector;
        int status;
        std::string body;
        std::function<bool()> expected;
    } cases[] = {
        {"$.identity.serial", 200, ok, [&] { return serial() == "S-9"; }},
        {"$.identity.serial", 200, FakeDevice::envelope("42"), [&] { return serial().empty(); }},
        {"$.identity.serial", 200, FakeDevice::envelope("null"), [&] { return serial().empty(); }},
        {"$.identity.serial", 200, R"({"error":"Success","data":{}})",
         [&] { return serial().empty(); }},
        {"$.identity.serial", 200, R"({"error":"Success","data":"S-9"})",
         [&] { return serial().empty(); }},
        {"$.identity.serial", 200, R"({"data":{"value":"S-9"}})", [&] { return serial().empty(); }},
        {"$.identity.serial", 200, FakeDevice::envelope(R"("S-9")", "success"),
         [&] { return serial().empty(); }},
        {"$.identity.serial", 200, FakeDevice::envelope(R"("S-9")", "Busy"),
         [&] { return serial().empty(); }},
        {"$.identity.serial", 200, R"({"error":1,"data":{"value":"S-9"}})",
         [&] { return serial().empty(); }},
        {"$.identity.serial", 404, ok, [&] { return serial().empty(); }},
        {"$.identity.serial", 200, "<html>busy</html>", [&] { return serial().empty(); }},
        {"$.identity.serial", 200, "", [&] { return serial().empty(); }},
        {"$.identity.serial", 200, "null", [&] { return serial().empty(); }},
        {"$.identity.serial", 200, R"(["S-9"])", [&] { return serial().empty(); }},
        {"$.identity.serial", 200, R"({"error":"Success","data":{"value":"S)",
         [&] { return serial().empty(); }},
        {"$._modules[0].state.dante_capable", 200, FakeDevice::envelope("true"), capable},
        {"$._modules[0].state.dante_capable", 200, FakeDevice::envelope("1"), capable},
        {"$._modules[0].state.dante_capable", 200, FakeDevice::envelope("0"),
         [&] { return !capable(); }},
        {"$._modules[0].state.dante_capable", 200, FakeDevice::envelope(R"("true")"),
         [&] { return !capable(); }},
        {"$._modules[0].state.dante_capable", 200, FakeDevice::envelope("null"),
         [&] { return !capable(); }},
        {"$._modules[0].state.dante_capable", 200, FakeDevice::envelope("{}"),
         [&] { return !capable(); }},
        {"$._firmware_version", 200, FakeDevice::envelope("3"),
         [&] { return !version().isValid(); }},
        {"$._firmware_version", 200, FakeDevice::envelope(R"("2.1.0.7")"),
         [&] { return version().isValid(); }},
        {"$_modules[id==14]", 200,
         FakeDevice::envelope(R"({"state":{"ios_info":{"current_nb_inputs":2}}})"), inputs},
        {"$_modules[id==14]", 200,
         FakeDevice::envelope(R"({"state":{"ios_info":{"current_nb_inputs":0}}})"),
         [&] { return !inputs(); }},
        {"$_modules[id==14]", 200,
         FakeDevice::envelope(R"({"state":{"ios_info":{"current_nb_inputs":"2"}}})"),
         [&] { return !inputs(); }},
        {"$_modules[id==14]", 200, FakeDevice::envelope(R"({"state":{"ios_info":5}})"),
         [&] { return !inputs(); }},
        {"$_modules[id==14]", 200, FakeDevice::envelope(R"({"state":{}})"),
         [&] { return !inputs(); }},
        {"$_modules[id==14]", 200, FakeDevice::envelope("[]"), [&] { return !inputs(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " " + std::to_string(c.status) + " " + c.body);
        // Has to come before c.expected(), which performs the query.
        device.setStatusReply(c.selector, c.status, c.body);
        EXPECT_TRUE(c.expected());
    }
    // The selector without a dot reaches the device unchanged.
    EXPECT_EQ(device.requests().all().back().target, "/API/get_device_status:$_modules[id==14]");
}

TEST(CoreHttp, UpdateStateQueries) {
    FakeDevice device;
    const char* address = device.address().c_str();
    // A negative state means that no state is expected. The status is checked either way, because
    // a reply can arrive with 200 and still hold no usable state.
    auto query = [&](bool fallback, long status, int state) {
        // With a null allocator RapidJSON creates one owned by the document; 1024 is the initial
        // capacity of its parse stack. The document stays in scope for all reads through
        // reply.state.
        json::Document document(nullptr, 1024);
        const zr::portal::UpdateStateReply reply =
            fallback ? zr::portal::queryFallbackUpdateState(document, address, kCredential)
                     : zr::portal::queryUpdateState(document, address, kCredential);
        EXPECT_EQ(reply.httpCode, status);
        if (state < 0) {
            EXPECT_EQ(reply.state, nullptr);
            return;
        }
        // A failure leaves only this lambda, so the test goes on with its next query.
        ASSERT_NE(reply.state, nullptr);
        EXPECT_EQ(json::intMember(*reply.state, "state"), state);
        // Fixed for all calls, so each script that expects a state must use "Writing" and 40.
        EXPECT_EQ(json::intMember(*reply.state, "percent"), 40);
        EXPECT_EQ(json::stringMember(*reply.state, "text"), "Writing");
    };
    // By default the scripted state is served on the main route only: the main query finds it and
    // the fallback query gets 404. FallbackOnly below reverses this, which shows that the two
    // functions ask different endpoints.
    device.scriptUpdateStates({{2, "Writing", 40}});
    query(false, 200, 2);
    query(true, 404, -1);

    device.scriptUpdateStates({{1, "Writing", 40}}, FakeDevice::StateRoute::FallbackOnly);
    query(false, 404, -1);
    query(true, 200, 1);

    device.setStatusReply("$._firmware_update.state", 200, FakeDevice::envelope("3"));
    query(false, 200, -1); // a value that is not an object is no state
    for (const char* body :
         {R"({"error":"Success","data":3})", R"({"error":"Failed","data":{"state":1}})",
          R"({"data":{"state":1}})", "not json", "[]"}) {
        SCOPED_TRACE(body);
        // Each body arrives with status 200, so only its content can make the state null: data
        // that is not an object, an error other than "Success" or none at all, text that is not
        // JSON, or an array as root.
        device.setFallbackReply(200, body);
        query(true, 200, -1);
    }
    // The record is not cleared in this test, so front() is the first main-route query.
    EXPECT_EQ(device.requests().all().front().header("Authorization"), kBasic);
}

} // namespace
