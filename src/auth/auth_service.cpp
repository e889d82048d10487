#include "auth/auth_service.h"

#include "common/files.h"
#include "common/text.h"
#include "runtime/runtime.h"

namespace tembra {
namespace {

// The capturing lambdas are built here, outside any coroutine (GCC 12 mishandles lambda
// captures built inside one). The service is held for as long as the call runs.
Blocking<Result<void>> write_session(std::shared_ptr<AuthService> auth, StoredSession session, StorageKey key) {
    return Runtime::instance().run_blocking(
        [auth, session = std::move(session), key]() { return auth->write_session_file(session, key); });
}

QCoro::Task<> await_answer(std::shared_ptr<KeyQuestion> question) {
    Race race;
    race.add(question->answered, 0);
    co_await race.wait();
}

}  // namespace

AuthService::AuthService(std::filesystem::path app_data_dir, std::optional<std::string> api_url,
                         std::optional<std::string> auth_url, HttpClient client,
                         std::unique_ptr<SecretStore> secret_store)
    : app_data_dir_(std::move(app_data_dir)),
      api_url_(std::move(api_url)),
      auth_url_(std::move(auth_url)),
      client_(std::move(client)),
      secret_store_(std::move(secret_store)) {}

std::shared_ptr<AuthService> make_auth_service(std::filesystem::path app_data_dir, std::optional<std::string> api_url,
                                               std::optional<std::string> auth_url, HttpClient client,
                                               std::unique_ptr<SecretStore> secret_store) {
    return std::make_shared<AuthService>(std::move(app_data_dir), std::move(api_url), std::move(auth_url),
                                         std::move(client), std::move(secret_store));
}

QCoro::Task<Result<ApiReply>> AuthService::send_api_request(std::string method, std::string path,
                                                            std::optional<std::string> token,
                                                            std::optional<json> body) const {
    if (!auth_url_) co_return make_error(kNoApiUrl);
    HttpRequest request;
    request.method = std::move(method);
    request.url = *auth_url_ + path;
    if (token) set_bearer_token(request, *token);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = to_text(*body);
    }
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::move(response).take_error();
    ApiReply reply;
    reply.status = response->status;
    // Invalid UTF-8 sequences become U+FFFD; a body that is empty or not JSON reads as null.
    auto parsed = parse_json_document(utf8_lossy(response->body));
    if (parsed) {
        reply.body = std::move(parsed->value);
        reply.body_repeated = std::move(parsed->repeated);
    }
    co_return reply;
}

std::string api_error_message(const json& body, const std::string& fallback) {
    if (body.is_object()) {
        auto message = body.find("message");
        if (message != body.end() && message->is_string()) return message->get<std::string>();
        auto description = body.find("error_description");
        if (description != body.end() && description->is_string()) return description->get<std::string>();
    }
    return fallback;
}

QCoro::Task<Result<std::optional<UserInfo>>> AuthService::validate_session(std::string token) const {
    auto reply = co_await send_api_request("GET", "/get-session", std::move(token), std::nullopt);
    if (!reply) co_return std::move(reply).take_error();
    if (reply->status >= 400) co_return make_error(api_error_message(reply->body, "Failed to validate session"));
    if (!reply->body.is_object()) co_return std::optional<UserInfo>();
    auto user = reply->body.find("user");
    if (user == reply->body.end() || user->is_null()) co_return std::optional<UserInfo>();
    auto info = read_user_info(reply->body_ref().member("user"));
    if (!info) co_return std::optional<UserInfo>();
    co_return std::optional<UserInfo>(std::move(*info));
}

QCoro::Task<std::optional<StoredSession>> AuthService::load_session_file(std::optional<std::string>* key_error) {
    const std::filesystem::path file = app_data_dir_ / kSessionFile;
    std::optional<Result<StorageKeys>> keys;
    if (record_file_holds_text(file)) {
        keys = co_await storage_keys(KeyUse::Open, KeyWait::FileKeyMeanwhile);
        // The key in "auth-key" does not open it: the session waits for the store's answer.
        if (keys->ok() && !(*keys)->complete && !cached_storage_keys() &&
            open_encrypted_record(*this, file, &*keys).state != OpenedRecord::State::Opened) {
            keys = co_await storage_keys(KeyUse::Open, KeyWait::ForTheAnswer);
        }
    }
    std::optional<StoredSession> stored = read_encrypted_record<StoredSession>(
        *this, file, [](const std::string& plain) { return parse_stored_session(plain); }, key_error,
        keys ? &*keys : nullptr);
    if (stored) {
        auto validated = co_await validate_session(stored->access_token);
        if (validated.ok() && validated->has_value()) stored->user = std::move(**validated);
    }
    co_return stored;
}

QCoro::Task<> AuthService::ensure_session_loaded() {
    {
        std::lock_guard lock(session_mutex_);
        if (session_.loaded) co_return;
    }
    std::optional<std::string> key_error;
    std::optional<StoredSession> stored = co_await load_session_file(&key_error);
    std::lock_guard lock(session_mutex_);
    if (session_.loaded) co_return;  // a sign-in, a sign-out or another load finished first
    if (stored) {
        session_.token = stored->access_token;
        session_.stored = std::move(stored);
    } else {
        session_.token.reset();
        session_.stored.reset();
    }
    session_.waiting_for_key = std::move(key_error);
    session_.loaded = true;
}

std::optional<std::string> AuthService::session_waiting_for_key() const {
    std::lock_guard lock(session_mutex_);
    return session_.waiting_for_key;
}

QCoro::Task<std::optional<UserInfo>> AuthService::load_waiting_session() {
    if (!session_waiting_for_key()) co_return std::nullopt;
    std::optional<std::string> key_error;
    std::optional<StoredSession> stored = co_await load_session_file(&key_error);
    std::lock_guard lock(session_mutex_);
    if (!session_.waiting_for_key) co_return std::nullopt;  // a sign-in or a sign-out came first
    if (key_error) {
        session_.waiting_for_key = std::move(key_error);
        co_return std::nullopt;
    }
    session_.waiting_for_key.reset();
    if (!stored) co_return std::nullopt;
    session_.token = stored->access_token;
    session_.stored = std::move(stored);
    // A copy: the task's promise moves from what it is given.
    std::optional<UserInfo> user = session_.stored->user;
    co_return user;
}

std::optional<std::string> AuthService::access_token() const {
    std::lock_guard lock(session_mutex_);
    return session_.token;
}

std::optional<UserInfo> AuthService::current_user() const {
    std::lock_guard lock(session_mutex_);
    if (!session_.stored) return std::nullopt;
    return session_.stored->user;
}

std::optional<StorageKeys> AuthService::cached_storage_keys() const {
    std::lock_guard lock(key_state_mutex_);
    return storage_keys_;
}

std::optional<StorageKeys> AuthService::keys_while_asked() const {
    {
        std::lock_guard lock(key_state_mutex_);
        if (!key_question_) return std::nullopt;
    }
    auto text = read_utf8_file(app_data_dir_ / kAuthKeyFile);
    if (!text) return std::nullopt;
    auto key = parse_key_hex(*text);
    if (!key) return std::nullopt;
    StorageKeys keys;
    keys.key = *key;
    return keys;
}

Result<StorageKeys> AuthService::available_storage_keys() const {
    if (auto keys = cached_storage_keys()) return *keys;
    if (auto keys = keys_while_asked()) return *keys;
    return make_error(kKeyNotAvailableYet);
}

void AuthService::cache_storage_keys(const StorageKeys& keys) {
    std::lock_guard lock(key_state_mutex_);
    storage_keys_ = keys;
}

void AuthService::start_key_question(KeyUse use, std::shared_ptr<KeyQuestion> question) {
    std::shared_ptr<AuthService> self = shared_from_this();
    (void)Runtime::instance().run_blocking([self, use, question]() {
        Result<StorageKeys> answer = get_storage_keys(*self, use);
        {
            std::lock_guard lock(self->key_state_mutex_);
            if (self->key_question_ == question) self->key_question_.reset();
        }
        {
            std::lock_guard lock(question->mutex);
            question->answer = std::move(answer);
        }
        question->answered.cancel();
    });
}

QCoro::Task<Result<StorageKeys>> AuthService::storage_keys(KeyUse use, KeyWait wait) {
    for (;;) {
        std::optional<StorageKeys> cached;
        std::shared_ptr<KeyQuestion> question;
        bool mine = false;
        {
            std::lock_guard lock(key_state_mutex_);
            cached = storage_keys_;
            if (!cached) {
                if (!key_question_) {
                    key_question_ = std::make_shared<KeyQuestion>();
                    mine = true;
                }
                question = key_question_;
            }
        }
        if (cached) co_return *cached;
        if (!mine && wait == KeyWait::NotWhileAsked) co_return make_error(kKeyNotAvailableYet);
        if (mine) start_key_question(use, question);
        if (wait == KeyWait::FileKeyMeanwhile) {
            if (auto keys = keys_while_asked()) co_return *keys;
        }
        co_await await_answer(question);
        std::optional<Result<StorageKeys>> answer;
        {
            std::lock_guard lock(question->mutex);
            answer = question->answer;
        }
        // A sign-in that found a question for reading without a key asks one of its own.
        if (mine || use == KeyUse::Open || answer->ok()) co_return std::move(*answer);
    }
}

Result<void> AuthService::write_session_file(const StoredSession& session, const StorageKey& key) const {
    const std::string text = to_text(to_ordered_json(session));
    auto encrypted = encrypt_value(key, text);
    if (!encrypted) return make_error("Encryption failed");
    auto dirs = create_private_dir(app_data_dir_);
    if (!dirs) return dirs;
    return write_private_file(app_data_dir_ / kSessionFile, *encrypted);
}

Result<void> AuthService::persist_session(const StoredSession& session) {
    auto key = get_storage_key(*this, KeyUse::Replace);
    if (!key) return std::move(key).take_error();
    return write_session_file(session, *key);
}

QCoro::Task<Result<void>> AuthService::persist_session_off_thread(StoredSession session) {
    auto keys = co_await storage_keys(KeyUse::Replace, KeyWait::ForTheAnswer);
    if (!keys) co_return std::move(keys).take_error();
    co_return co_await await_future(write_session(shared_from_this(), std::move(session), keys->key));
}

void AuthService::set_signed_in(StoredSession session) {
    std::lock_guard lock(session_mutex_);
    session_.token = session.access_token;
    session_.stored = std::move(session);
    session_.loaded = true;
    session_.waiting_for_key.reset();
}

void AuthService::set_signed_out() {
    std::lock_guard lock(session_mutex_);
    session_.token.reset();
    session_.stored.reset();
    session_.loaded = true;
    session_.waiting_for_key.reset();
}

void AuthService::set_restart_listener(std::function<QCoro::Task<>()> restart) {
    std::lock_guard lock(hook_mutex_);
    restart_listener_ = std::move(restart);
}

QCoro::Task<> AuthService::restart_listener() {
    std::function<QCoro::Task<>()> restart;
    {
        std::lock_guard lock(hook_mutex_);
        restart = restart_listener_;
    }
    if (restart) co_await restart();
}

void emit_session_changed(AppHandle app, const std::optional<UserInfo>& user) {
    if (!app.shell) return;
    json payload = json::object();
    payload["user"] = user ? to_sorted_json(*user) : json(nullptr);
    app.shell->emit_event("sessionChanged", payload);
}

QCoro::Task<> sign_out_routine(AppHandle app) {
    std::shared_ptr<AuthService> auth = app.services ? app.services->auth : nullptr;
    if (!auth) co_return;
    if (auto token = auth->access_token()) {
        (void)co_await auth->send_api_request("POST", "/sign-out", *token, json::object());
    }
    auth->set_signed_out();
    delete_session_file(auth->app_data_dir());
    delete_selected_organization(auth->app_data_dir());
    emit_session_changed(app, std::nullopt);
    co_await auth->restart_listener();
}

}  // namespace tembra
