// The real program against a real, private Secret Service (the test runs inside
// tests/auth/with_secret_service.sh): a start in which the keyring cannot be reached keeps the
// session that the keyring's key protects, and the next start with the keyring signs in again.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/files.h"
#include "fake_service/fake_account.h"
#include "fake_service/fake_realtime.h"
#include "program/print_program.h"
#include "program/program_harness.h"

// A secret as the Secret Service passes it: (session, parameters, value, content type).
struct ServiceSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString content_type;
};
Q_DECLARE_METATYPE(ServiceSecret)

QDBusArgument& operator<<(QDBusArgument& argument, const ServiceSecret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.content_type;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, ServiceSecret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.content_type;
    argument.endStructure();
    return argument;
}

namespace tembra::testing {
namespace {

bool wait_output(ProgramHarness& program, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return spin_until([&] { return program.output().find(text) != std::string::npos; }, timeout);
}

TEST(ProgramKeyring, ASessionSurvivesAStartWithoutTheKeyring) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus) << "runs on the private session bus of with_secret_service.sh";

    FakeTembraService service;
    FakeAccountApi account(service);
    FakeRealtime realtime(service);
    const std::string ada = user_json("u1", "Ada", "ada@example.test");
    account.device_code(json_reply(
        200,
        R"({"device_code":"dc-1","user_code":"AB-CD","verification_uri":"https://id.example/device","expires_in":600,"interval":5})"));
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", ada);
    const json ada_answer = {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.test"}};
    auto ok = [](const json& value) { return json{{"ok", true}, {"value", value}}; };

    // Three starts over the same data folder (each harness has folders of its own, so the
    // folder moves from one to the next between the starts).
    const ProgramHarness::Env keyring{{"API_URL", service.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", std::string(bus)}};
    const ProgramHarness::Env no_bus{{"API_URL", service.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    auto carry = [](const ProgramHarness& from, const ProgramHarness& to) {
        std::filesystem::create_directories(to.data_dir().parent_path());
        std::filesystem::copy(from.data_dir(), to.data_dir(), std::filesystem::copy_options::recursive);
    };
    std::string session_text;

    ProgramHarness first(keyring);
    {
        // Signed in with the keyring: the key lives there, not on disk.
        first.start();
        ASSERT_TRUE(first.wait_page_ready()) << first.output();
        auto polled = first.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}});
        ASSERT_TRUE(polled.ok()) << polled.error();
        EXPECT_EQ(*polled, ok({{"status", "authorized"}, {"user", ada_answer}}));
        EXPECT_EQ(*first.invoke("get_session"), ok(ada_answer));
        first.stop();
        const auto data = first.data_dir();
        ASSERT_TRUE(std::filesystem::exists(data / "auth-session")) << first.output();
        EXPECT_FALSE(std::filesystem::exists(data / "auth-key"));
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is the owner's alone";
        session_text = read_file(data / "auth-session")->value_or("");
    }

    ProgramHarness second(no_bus);
    carry(first, second);
    // What an interrupted write left, in a folder that an older version made 0755.
    const auto leftover = second.data_dir() / ".auth-session.tmp-0123456789abcdef";
    ASSERT_TRUE(write_file_atomic(leftover, "half a reco").ok());
    std::filesystem::permissions(second.data_dir(), std::filesystem::perms(0755));
    {
        // No session bus: signed out, the reason in the log, nothing deleted and no key made.
        second.start();
        ASSERT_TRUE(second.wait_page_ready()) << second.output();
        EXPECT_FALSE(std::filesystem::exists(leftover)) << "removed at start";
        struct stat st {};
        ASSERT_EQ(::stat(second.data_dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "narrowed at start";
        EXPECT_TRUE(wait_output(second, "[auth] Signed out for now")) << second.output();
        EXPECT_EQ(*second.invoke("get_session"), ok(nullptr));
        second.stop();
        const auto data = second.data_dir();
        EXPECT_EQ(read_file(data / "auth-session")->value_or(""), session_text) << "the session is kept as it was";
        EXPECT_FALSE(std::filesystem::exists(data / "auth-key")) << "no key replaces the keyring's";
    }

    ProgramHarness third(keyring);
    carry(second, third);
    {
        // The keyring is back: signed in again, the session validated, the listener started.
        const std::size_t validations = account.requests("GET", "/get-session").size();
        const std::size_t streams = realtime.requests().size();
        third.start();
        ASSERT_TRUE(third.wait_page_ready()) << third.output();
        EXPECT_EQ(*third.invoke("get_session"), ok(ada_answer)) << third.output();
        EXPECT_GT(account.requests("GET", "/get-session").size(), validations);
        ASSERT_TRUE(spin_until([&] { return realtime.requests().size() > streams; })) << third.output();
        EXPECT_EQ(realtime.requests().back().header("Authorization"), "Bearer tok-ada");
        EXPECT_EQ(third.output().find("[auth] Signed out for now"), std::string::npos) << third.output();
    }
}

// Within one run: the keyring's bus is not there at start and appears a few seconds later (the
// bus address names a socket that appears only then), as at a login where the keyring comes up
// after the program. Once the program's next question is answered, it signs in by itself.
TEST(ProgramKeyring, ALateKeyringSignsInWithinTheRun) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus) << "runs on the private session bus of with_secret_service.sh";
    const std::string address = bus;
    const std::string prefix = "unix:path=";
    ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
    const std::string bus_socket = address.substr(prefix.size(), address.find(',') - prefix.size());

    FakeTembraService service;
    FakeAccountApi account(service);
    FakeRealtime realtime(service);
    const std::string ada = user_json("u1", "Ada", "ada@example.test");
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", ada);
    const json ada_answer = {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.test"}};
    auto ok = [](const json& value) { return json{{"ok", true}, {"value", value}}; };

    ProgramHarness first({{"API_URL", service.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", address}});
    first.start();
    ASSERT_TRUE(first.wait_page_ready()) << first.output();
    auto polled = first.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}});
    ASSERT_TRUE(polled.ok()) << polled.error();
    ASSERT_EQ(*polled, ok({{"status", "authorized"}, {"user", ada_answer}}));
    first.stop();

    TempDir sockets;
    const auto late_socket = sockets.path() / "bus";
    ProgramHarness late({{"API_URL", service.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", prefix + late_socket.string()}});
    std::filesystem::create_directories(late.data_dir().parent_path());
    std::filesystem::copy(first.data_dir(), late.data_dir(), std::filesystem::copy_options::recursive);
    late.start();
    ASSERT_TRUE(late.wait_page_ready()) << late.output();
    ASSERT_TRUE(wait_output(late, "[auth] Signed out for now")) << late.output();
    EXPECT_EQ(*late.invoke("get_session"), ok(nullptr));
    const std::size_t validations = account.requests("GET", "/get-session").size();
    const std::size_t streams = realtime.requests().size();

    // The bus appears.
    std::filesystem::create_symlink(bus_socket, late_socket);
    ASSERT_TRUE(wait_output(late, "[auth] The credential store answered", std::chrono::seconds(30))) << late.output();
    ASSERT_TRUE(spin_until([&] { return realtime.requests().size() > streams; })) << late.output();
    EXPECT_EQ(realtime.requests().back().header("Authorization"), "Bearer tok-ada");
    EXPECT_GT(account.requests("GET", "/get-session").size(), validations) << "the session was validated";
    EXPECT_EQ(*late.invoke("get_session"), ok(ada_answer));
    EXPECT_FALSE(std::filesystem::exists(late.data_dir() / "auth-key"));
}

// A session bus of the test's own on which nothing is started on demand: a credential store is
// there only while the test runs one.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        const auto config = dir / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << (dir / "socket").string()
            << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        daemon_.setStandardErrorFile(QProcess::nullDevice());
        daemon_.start("dbus-daemon",
                      {"--nofork", "--print-address=1", QString::fromStdString("--config-file=" + config.string())});
        if (daemon_.waitForStarted(10000) &&
            spin_until([&] { return daemon_.canReadLine(); }, std::chrono::seconds(10))) {
            address_ = daemon_.readLine().trimmed().toStdString();
        }
    }
    ~PrivateBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    const std::string& address() const { return address_; }

    // Asks the bus itself; the reply's text.
    std::string ask(const QStringList& call) const {
        QProcess send;
        send.start("dbus-send", QStringList{"--bus=" + QString::fromStdString(address_), "--print-reply",
                                            "--dest=org.freedesktop.DBus", "/"} +
                                    call);
        send.waitForFinished(10000);
        return send.readAllStandardOutput().toStdString();
    }
    bool has_secret_service() const {
        return ask({"org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"}).find("boolean true") !=
               std::string::npos;
    }

private:
    QProcess daemon_;
    std::string address_;
};

// Runs gnome-keyring's Secret Service on `bus`, its keyrings under `home` (kept from one run to
// the next), unlocked with a password of the test's.
bool start_keyring(const PrivateBus& bus, const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "data");
    if (!create_private_dir(home / "runtime").ok()) return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "runtime").string()));
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // The daemon outlives these starts: it must not hold the test's pipes.
    QProcess unlock;
    unlock.setProcessEnvironment(env);
    unlock.setStandardOutputFile(QProcess::nullDevice());
    unlock.setStandardErrorFile(QProcess::nullDevice());
    unlock.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
    unlock.write("private-test-keyring");
    unlock.waitForBytesWritten(5000);
    unlock.closeWriteChannel();
    if (!unlock.waitForFinished(20000)) return false;
    QProcess start;
    start.setProcessEnvironment(env);
    start.setStandardOutputFile(QProcess::nullDevice());
    start.setStandardErrorFile(QProcess::nullDevice());
    start.start("gnome-keyring-daemon", {"--start", "--components=secrets"});
    if (!start.waitForFinished(20000)) return false;
    return spin_until([&] { return bus.has_secret_service(); }, std::chrono::seconds(20));
}

// The process id of the Secret Service on the bus; 0 when there is none.
pid_t keyring_pid(const PrivateBus& bus) {
    const std::string reply =
        bus.ask({"org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
    const auto at = reply.find("uint32 ");
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

// Ends the Secret Service that `start_keyring` started on the bus, by its own process id.
bool stop_keyring(const PrivateBus& bus) {
    const pid_t pid = keyring_pid(bus);
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
    return spin_until([&] { return !bus.has_secret_service(); }, std::chrono::seconds(20));
}

// The credential store is not on the session bus when the program starts and is started on it
// later, as a keyring that comes up after the program at a login: the program keeps the stored
// session, keeps asking, and once the store answers it signs in and prints, with no restart.
TEST(ProgramKeyring, AStoreStartedLaterOnTheBusSignsInAndPrints) {
    TempDir work;
    PrivateBus bus(work.path() / "bus");
    ASSERT_FALSE(bus.address().empty()) << "no private bus";
    const auto keyring_home = work.path() / "keyring";
    ASSERT_TRUE(start_keyring(bus, keyring_home));

    SignedInProgram shop({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    shop.program.stop();
    ASSERT_FALSE(std::filesystem::exists(shop.program.data_dir() / "auth-key")) << "the key went into the store";
    ASSERT_TRUE(stop_keyring(bus));

    ProgramHarness late({{"API_URL", shop.service.base_url()},
                         {"REALTIME_API_URL", std::nullopt},
                         {"REALTIME_CHANNEL", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    std::filesystem::create_directories(late.data_dir().parent_path());
    std::filesystem::copy(shop.program.data_dir(), late.data_dir(), std::filesystem::copy_options::recursive);
    late.start();
    ASSERT_TRUE(late.wait_page_ready()) << late.output();
    ASSERT_TRUE(wait_output(late, "[auth] Signed out for now")) << late.output();
    // Asked again, and still no store: the next question comes after a longer pause.
    ASSERT_TRUE(wait_output(late, "[auth] The credential store still does not answer; asking again in 10 s"))
        << late.output();
    EXPECT_EQ(*late.invoke("get_session"), (json{{"ok", true}, {"value", nullptr}}));

    ASSERT_TRUE(start_keyring(bus, keyring_home));
    ASSERT_TRUE(wait_output(late, "[auth] The credential store answered", std::chrono::seconds(90))) << late.output();
    std::shared_ptr<FakeStream> stream;
    for (int i = 0; i < 5 && !stream; ++i) {
        auto next = shop.realtime.next_connection(std::chrono::seconds(20));
        if (!next) break;
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == "organization:org-1:printer") stream = next;
    }
    ASSERT_TRUE(stream) << "no stream for the selected organization: " << late.output();
    EXPECT_EQ(stream->request().header("Authorization"), "Bearer tok-ada");
    EXPECT_EQ(*late.invoke("get_session"),
              (json{{"ok", true}, {"value", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.test"}}}}));

    json data = ticket_test_payload();
    data["organizationId"] = SignedInProgram::kOrganization;
    data["orderId"] = "o-late";
    data["targetPrinters"] = shop.kitchen_targets();
    shop.stream = stream;
    shop.publish("e-late", "print.ticket", data);
    EXPECT_TRUE(shop.kitchen.next_job(std::chrono::seconds(60))) << shop.cups->error_log() << late.output();
    EXPECT_FALSE(std::filesystem::exists(late.data_dir() / "auth-key"));
    late.stop();
    EXPECT_TRUE(stop_keyring(bus));
}

// Locks the keyring's login collection (as a screen lock or a timeout does); whether it is locked.
bool lock_login_collection(const PrivateBus& bus) {
    QProcess send;
    send.start("dbus-send",
               {"--bus=" + QString::fromStdString(bus.address()), "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                "array:objpath:/org/freedesktop/secrets/collection/login"});
    if (!send.waitForFinished(10000)) return false;
    return send.readAllStandardOutput().contains("/org/freedesktop/secrets/collection/login");
}

// Unlocks the login collection with the keyring's password, as a login does (gnome-keyring's
// own call for it, since there is no prompter); whether it worked.
bool unlock_login_collection(const PrivateBus& bus) {
    qDBusRegisterMetaType<ServiceSecret>();
    QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "keyring-test");
    if (!connection.isConnected()) return false;
    QDBusMessage open = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "OpenSession");
    open << QString("plain") << QVariant::fromValue(QDBusVariant(QString()));
    QDBusMessage opened = connection.call(open);
    bool unlocked = false;
    if (opened.type() == QDBusMessage::ReplyMessage && opened.arguments().size() == 2) {
        ServiceSecret password{
            opened.arguments().at(1).value<QDBusObjectPath>(), {}, "private-test-keyring", "text/plain"};
        QDBusMessage unlock = QDBusMessage::createMethodCall(
            "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword");
        unlock << QVariant::fromValue(QDBusObjectPath("/org/freedesktop/secrets/collection/login"))
               << QVariant::fromValue(password);
        unlocked = connection.call(unlock).type() == QDBusMessage::ReplyMessage;
    }
    QDBusConnection::disconnectFromBus("keyring-test");
    return unlocked;
}

std::size_t count_lines_with(const std::string& text, const std::string& a, const std::string& b) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) ++count;
        start = end + 1;
    }
    return count;
}

// The keyring's login collection is locked and it has no prompter, so its unlock prompt ends
// dismissed and the store answers "no such entry" (what a shop sees when staff cancel the unlock
// prompt at start): the records stay as they are, no key is made, one WARN says why, and once
// the collection is unlocked again the stored session signs in and a ticket prints, no restart.
TEST(ProgramKeyring, ALockedKeyringKeepsTheSessionUntilItIsUnlocked) {
    TempDir work;
    PrivateBus bus(work.path() / "bus");
    ASSERT_FALSE(bus.address().empty()) << "no private bus";
    const auto keyring_home = work.path() / "keyring";
    ASSERT_TRUE(start_keyring(bus, keyring_home));

    SignedInProgram shop({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    shop.program.stop();
    const auto data = shop.program.data_dir();
    ASSERT_FALSE(std::filesystem::exists(data / "auth-key")) << "the key went into the store";
    const std::string session = read_file(data / "auth-session")->value_or("");
    const std::string selection = read_file(data / "selected-organization")->value_or("");
    ASSERT_FALSE(session.empty());
    ASSERT_FALSE(selection.empty());
    ASSERT_TRUE(lock_login_collection(bus));

    ProgramHarness late({{"API_URL", shop.service.base_url()},
                         {"REALTIME_API_URL", std::nullopt},
                         {"REALTIME_CHANNEL", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    std::filesystem::create_directories(late.data_dir().parent_path());
    std::filesystem::copy(data, late.data_dir(), std::filesystem::copy_options::recursive);
    late.start();
    ASSERT_TRUE(late.wait_page_ready()) << late.output();
    ASSERT_TRUE(wait_output(late, "[auth] Signed out for now")) << late.output();
    // Asked again, and still no key: the next question comes after a longer pause.
    ASSERT_TRUE(wait_output(late,
                            "[auth] The credential store still gives no key (the keyring is locked); asking "
                            "again in 10 s",
                            std::chrono::seconds(30)))
        << late.output();
    EXPECT_EQ(*late.invoke("get_session"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(*late.invoke("get_selected_organization"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(read_file(late.data_dir() / "auth-session")->value_or(""), session) << "kept byte for byte";
    EXPECT_EQ(read_file(late.data_dir() / "selected-organization")->value_or(""), selection) << "kept byte for byte";
    EXPECT_FALSE(std::filesystem::exists(late.data_dir() / "auth-key")) << "no key replaces the keyring's";
    EXPECT_EQ(count_lines_with(late.output(), "[WARN]", "The keyring is locked"), 1u) << late.output();

    // The collection is unlocked again.
    ASSERT_TRUE(unlock_login_collection(bus));
    ASSERT_TRUE(wait_output(late, "[auth] The credential store answered", std::chrono::seconds(90))) << late.output();
    std::shared_ptr<FakeStream> stream;
    for (int i = 0; i < 5 && !stream; ++i) {
        auto next = shop.realtime.next_connection(std::chrono::seconds(20));
        if (!next) break;
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == "organization:org-1:printer") stream = next;
    }
    ASSERT_TRUE(stream) << "no stream for the selected organization: " << late.output();
    EXPECT_EQ(stream->request().header("Authorization"), "Bearer tok-ada");
    json ticket = ticket_test_payload();
    ticket["organizationId"] = SignedInProgram::kOrganization;
    ticket["orderId"] = "o-unlocked";
    ticket["targetPrinters"] = shop.kitchen_targets();
    shop.stream = stream;
    shop.publish("e-unlocked", "print.ticket", ticket);
    EXPECT_TRUE(shop.kitchen.next_job(std::chrono::seconds(60))) << shop.cups->error_log() << late.output();
    EXPECT_EQ(read_file(late.data_dir() / "auth-session")->value_or(""), session);
    EXPECT_FALSE(std::filesystem::exists(late.data_dir() / "auth-key"));
    late.stop();
    EXPECT_TRUE(stop_keyring(bus));
}

// The keyring takes its time to answer: its daemon is stopped for as long as the test needs (a
// store behind an unlock prompt that waits for the user does the same, for as long as the user
// takes). A shop whose key is in "auth-key" signs in with its stored session at start, prints a
// ticket and answers commands meanwhile; once the store answers, the key moves into it.
TEST(ProgramKeyring, AShopPrintsWhileTheKeyringTakesItsTime) {
    TempDir work;
    PrivateBus bus(work.path() / "bus");
    ASSERT_FALSE(bus.address().empty()) << "no private bus";

    // Signed in where no credential store answered: the key went into "auth-key".
    SignedInProgram shop({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    shop.program.stop();
    ASSERT_TRUE(std::filesystem::exists(shop.program.data_dir() / "auth-key"));

    const auto keyring_home = work.path() / "keyring";
    ASSERT_TRUE(start_keyring(bus, keyring_home));
    const pid_t keyring = keyring_pid(bus);
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{keyring};

    ProgramHarness late({{"API_URL", shop.service.base_url()},
                         {"REALTIME_API_URL", std::nullopt},
                         {"REALTIME_CHANNEL", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    std::filesystem::create_directories(late.data_dir().parent_path());
    std::filesystem::copy(shop.program.data_dir(), late.data_dir(), std::filesystem::copy_options::recursive);
    late.start();
    ASSERT_TRUE(late.wait_page_ready()) << late.output();
    const json ada = {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.test"}};
    EXPECT_EQ(*late.invoke("get_session"), (json{{"ok", true}, {"value", ada}})) << late.output();
    EXPECT_EQ(*late.invoke("get_selected_organization"),
              (json{{"ok", true}, {"value", {{"id", "org-1"}, {"name", "Shop"}, {"slug", "shop"}}}}));
    std::shared_ptr<FakeStream> stream;
    for (int i = 0; i < 5 && !stream; ++i) {
        auto next = shop.realtime.next_connection(std::chrono::seconds(20));
        if (!next) break;
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == "organization:org-1:printer") stream = next;
    }
    ASSERT_TRUE(stream) << "no stream for the selected organization: " << late.output();
    json ticket = ticket_test_payload();
    ticket["organizationId"] = SignedInProgram::kOrganization;
    ticket["orderId"] = "o-slow-store";
    ticket["targetPrinters"] = shop.kitchen_targets();
    shop.stream = stream;
    shop.publish("e-slow-store", "print.ticket", ticket);
    EXPECT_TRUE(shop.kitchen.next_job(std::chrono::seconds(60))) << shop.cups->error_log() << late.output();
    EXPECT_TRUE(std::filesystem::exists(late.data_dir() / "auth-key")) << "the store has not answered yet";

    // The store answers: it had no key, so the file's key moves into it.
    ASSERT_EQ(::kill(keyring, SIGCONT), 0);
    EXPECT_TRUE(
        spin_until([&] { return !std::filesystem::exists(late.data_dir() / "auth-key"); }, std::chrono::seconds(30)))
        << late.output();
    EXPECT_EQ(*late.invoke("get_session"), (json{{"ok", true}, {"value", ada}}));
    late.stop();
    EXPECT_TRUE(stop_keyring(bus));
}

}  // namespace
}  // namespace tembra::testing
