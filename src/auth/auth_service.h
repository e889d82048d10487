#pragma once
// The account service: the account API, the signed-in session and its files.

#include <QCoroTask>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/records.h"
#include "auth/secret_store.h"
#include "auth/storage.h"
#include "common/app_handle.h"
#include "net/http.h"
#include "common/json.h"
#include "common/result.h"

namespace tembra {

// A reply of the account API: any status, with the body as JSON (null when it is not JSON).
struct ApiReply {
    int status = 0;
    json body;
    RepeatedKeys body_repeated;  // the keys the body's text repeated, for the records read from it

    JsonRef body_ref() const { return JsonRef(body, body_repeated); }
};

// How a caller that needs the storage key takes a question to the credential store that is
// under way: it awaits its answer; it answers kKeyNotAvailableYet at once; or, to read records,
// it takes the key in "auth-key" meanwhile when there is one (see `keys_while_asked`).
enum class KeyWait { ForTheAnswer, NotWhileAsked, FileKeyMeanwhile };

// One question to the credential store (a storage-key lookup on the blocking pool).
struct KeyQuestion {
    Cancel answered;  // fires once `answer` is in
    std::mutex mutex;
    std::optional<Result<StorageKeys>> answer;
};

inline constexpr const char* kNoApiUrl = "API_URL environment variable is required. Set it in .env file.";

class AuthService : public std::enable_shared_from_this<AuthService> {
public:
    AuthService(std::filesystem::path app_data_dir, std::optional<std::string> api_url,
                std::optional<std::string> auth_url, HttpClient client, std::unique_ptr<SecretStore> secret_store);

    const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
    // The service base URL, absent when API_URL is set but empty.
    const std::optional<std::string>& api_url() const { return api_url_; }
    // The account API base, absent when API_URL is set but empty.
    const std::optional<std::string>& auth_url() const { return auth_url_; }
    const HttpClient& client() const { return client_; }
    SecretStore& secret_store() { return *secret_store_; }

    // One request to the account API base followed by `path`. GET and POST; the bearer token
    // when given; the body as compact JSON. Every status is an answer; the error is the HTTP
    // client's text, or kNoApiUrl without an account API base.
    QCoro::Task<Result<ApiReply>> send_api_request(std::string method, std::string path,
                                                   std::optional<std::string> token, std::optional<json> body) const;

    // The user of a token from "/get-session": a user, no user, or an error text.
    QCoro::Task<Result<std::optional<UserInfo>>> validate_session(std::string token) const;

    // Loads "auth-session" once per run and validates it; a sign-in or sign-out that finished
    // first wins over the load. When the storage key cannot be had (the credential store does
    // not answer), the file is kept, nobody is signed in, and the session waits for the key.
    QCoro::Task<> ensure_session_loaded();

    // Why the stored session waits for the storage key (the key lookup's error), or nothing:
    // loaded, none stored, or a sign-in or sign-out has happened since.
    std::optional<std::string> session_waiting_for_key() const;
    // Loads the session that waited for the storage key, once the key can be had; answers the
    // user now signed in, or none (the key still missing, no usable session in the file, or a
    // sign-in or sign-out finished first, which wins).
    QCoro::Task<std::optional<UserInfo>> load_waiting_session();

    // The storage keys once a lookup has found them; none before.
    std::optional<StorageKeys> cached_storage_keys() const;
    // While a question to the credential store is under way: the key in "auth-key" as keys that
    // are not complete, so that records it opens can be read meanwhile (a shop whose key is in
    // the file prints while an unlock prompt is open) and nothing is deleted under it. Nothing
    // is written under them: writers wait for the answer or fail with kKeyNotAvailableYet.
    std::optional<StorageKeys> keys_while_asked() const;
    // The cached storage keys, else `keys_while_asked`, else kKeyNotAvailableYet: never asks the
    // credential store and never waits, for readers on the runtime's thread (jobs, listener
    // restarts).
    Result<StorageKeys> available_storage_keys() const;
    // The storage keys; when they are not cached yet, the credential store is asked on the
    // blocking pool, so the calling thread never waits for it. One question at a time: while
    // one is under way, `ForTheAnswer` awaits its answer (a `Replace` that finds an `Open`
    // question without a key asks once more after it), and `NotWhileAsked` answers
    // kKeyNotAvailableYet at once.
    QCoro::Task<Result<StorageKeys>> storage_keys(KeyUse use, KeyWait wait);

    std::optional<std::string> access_token() const;
    std::optional<UserInfo> current_user() const;

    // Writes the session to "auth-session", encrypted; the session state is not changed. A
    // sign-in's write: the key is looked up with `KeyUse::Replace` (blocking).
    Result<void> persist_session(const StoredSession& session);
    // The same with the key asked for on the blocking pool (`storage_keys`) and the file written
    // there, so that the runtime's thread never waits for the credential store.
    QCoro::Task<Result<void>> persist_session_off_thread(StoredSession session);
    // Writes the session under `key`.
    Result<void> write_session_file(const StoredSession& session, const StorageKey& key) const;

    // Replaces whatever session is held and marks the session loaded (a sign-in).
    void set_signed_in(StoredSession session);
    // Forgets the session and marks the session loaded (a sign-out).
    void set_signed_out();

    // The print listener's restart, registered by the print service. Awaited by sign-in,
    // sign-out and every change of the selected organization; nothing to await without it.
    void set_restart_listener(std::function<QCoro::Task<>()> restart);
    QCoro::Task<> restart_listener();

private:
    friend Result<StorageKeys> get_storage_keys(AuthService& auth, KeyUse use);
    void cache_storage_keys(const StorageKeys& keys);
    // Runs `question` on the blocking pool; it ends the question when it has its answer.
    void start_key_question(KeyUse use, std::shared_ptr<KeyQuestion> question);

    struct SessionState {
        std::optional<std::string> token;
        std::optional<StoredSession> stored;
        bool loaded = false;
        // Set by a load that found "auth-session" but no storage key: why.
        std::optional<std::string> waiting_for_key;
    };

    // The stored session, validated against the service when there is one; `key_error`
    // receives why the storage key could not be had. The credential store is asked on the
    // blocking pool, and only when the file holds a record.
    QCoro::Task<std::optional<StoredSession>> load_session_file(std::optional<std::string>* key_error);

    const std::filesystem::path app_data_dir_;
    const std::optional<std::string> api_url_;
    const std::optional<std::string> auth_url_;
    const HttpClient client_;
    std::unique_ptr<SecretStore> secret_store_;

    // Held for the whole of one question to the credential store (on the blocking pool only).
    std::mutex key_question_mutex_;
    // Guards the two below; held only for short sections.
    mutable std::mutex key_state_mutex_;
    std::optional<StorageKeys> storage_keys_;
    std::shared_ptr<KeyQuestion> key_question_;  // the question under way

    mutable std::mutex session_mutex_;
    SessionState session_;

    mutable std::mutex hook_mutex_;
    std::function<QCoro::Task<>()> restart_listener_;
};

// Setup's constructor of the service, with the values it starts with: nobody signed in, the
// stored session not yet loaded, no storage key cached.
std::shared_ptr<AuthService> make_auth_service(std::filesystem::path app_data_dir, std::optional<std::string> api_url,
                                               std::optional<std::string> auth_url, HttpClient client,
                                               std::unique_ptr<SecretStore> secret_store);

// The reply's "message" when it is a string, else its "error_description", else `fallback`.
std::string api_error_message(const json& body, const std::string& fallback);

// Sends "sessionChanged" with {"user": the user (keys sorted) or null}.
void emit_session_changed(AppHandle app, const std::optional<UserInfo>& user);

// Signs out: tells the service when a token is held (its answer is ignored), forgets the
// session, deletes "auth-session" and "selected-organization", tells the UI and restarts the
// listener. The service comes from the app's managed state.
QCoro::Task<> sign_out_routine(AppHandle app);

}  // namespace tembra
