#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <future>
#include <optional>
#include <mutex>

#include "auth/secret_store.h"

namespace tembra {
namespace {

constexpr const char* kStopped = "The credential store is no longer available";

// The credential store's jobs need an event loop, and the library queues them on one object
// that lives on the thread that used it first. All jobs therefore run on one thread of their
// own for the whole process; callers on any other thread block until the job has finished.
// A caller's own event loop never runs meanwhile, so no other task can step in while the
// caller holds its locks.
class KeychainThread {
public:
    static KeychainThread& instance() {
        static KeychainThread* self = [] {
            auto* t = new KeychainThread();
            qAddPostRoutine([] { KeychainThread::instance().stop(); });
            return t;
        }();
        return *self;
    }

    // Runs `start` on the keychain thread; `start` begins a job and calls its `done` when the
    // job has finished. Blocks until then; absent once the thread has stopped at the end of
    // the program.
    template <class T>
    std::optional<T> run(std::function<void(std::function<void(T)>)> start) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> future = promise->get_future();
        {
            std::lock_guard lock(mutex_);
            if (!thread_) return std::nullopt;
            QMetaObject::invokeMethod(
                context_,
                [start = std::move(start), promise]() {
                    start([promise](T value) { promise->set_value(std::move(value)); });
                },
                Qt::QueuedConnection);
        }
        return future.get();
    }

private:
    KeychainThread() {
        thread_ = new QThread();
        thread_->setObjectName("keychain");
        context_ = new QObject();
        context_->moveToThread(thread_);
        QObject::connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
        thread_->start();
    }

    void stop() {
        std::lock_guard lock(mutex_);
        if (!thread_) return;
        thread_->quit();
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }

    std::mutex mutex_;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
};

struct GetOutcome {
    Result<std::optional<std::string>> value;
};

class KeychainSecretStore final : public SecretStore {
public:
    KeychainSecretStore(QString service, QString user) : service_(std::move(service)), user_(std::move(user)) {}

    Result<std::optional<std::string>> get() override {
        QString service = service_;
        QString user = user_;
        auto outcome =
            KeychainThread::instance().run<GetOutcome>([service, user](std::function<void(GetOutcome)> done) {
                auto* job = new QKeychain::ReadPasswordJob(service);
                job->setAutoDelete(false);
                job->setInsecureFallback(false);
                job->setKey(user);
                QObject::connect(job, &QKeychain::Job::finished, job, [job, done](QKeychain::Job*) {
                    GetOutcome out;
                    if (job->error() == QKeychain::NoError) {
                        out.value = std::optional<std::string>(job->textData().toStdString());
                    } else if (job->error() == QKeychain::EntryNotFound) {
                        out.value = std::optional<std::string>();
                    } else {
                        out.value = make_error(job->errorString().toStdString());
                    }
                    job->deleteLater();
                    done(std::move(out));
                });
                job->start();
            });
        if (!outcome) return make_error(kStopped);
        return std::move(outcome->value);
    }

    Result<void> set(const std::string& secret) override {
        QString service = service_;
        QString user = user_;
        QString data = QString::fromStdString(secret);
        auto outcome =
            KeychainThread::instance().run<Result<void>>([service, user, data](std::function<void(Result<void>)> done) {
                auto* job = new QKeychain::WritePasswordJob(service);
                job->setAutoDelete(false);
                job->setInsecureFallback(false);
                job->setKey(user);
                job->setTextData(data);
                QObject::connect(job, &QKeychain::Job::finished, job, [job, done](QKeychain::Job*) {
                    Result<void> out = job->error() == QKeychain::NoError
                                           ? success()
                                           : Result<void>(make_error(job->errorString().toStdString()));
                    job->deleteLater();
                    done(std::move(out));
                });
                job->start();
            });
        if (!outcome) return make_error(kStopped);
        return std::move(*outcome);
    }

private:
    QString service_;
    QString user_;
};

}  // namespace

Result<std::unique_ptr<SecretStore>> make_keychain_secret_store(const std::string& service, const std::string& user) {
    if (service.empty() || user.empty()) {
        return make_error("The credential entry needs a service and a user name");
    }
    return std::unique_ptr<SecretStore>(
        std::make_unique<KeychainSecretStore>(QString::fromStdString(service), QString::fromStdString(user)));
}

}  // namespace tembra
