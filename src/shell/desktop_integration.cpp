// The shell's tray icons, message dialogs and restart.

#include <QAction>
#include <QCursor>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>

#include "common/log.h"
#include "shell/shell_app.h"
#include "updater/updater.h"

namespace tembra {

// One tray icon with its menu, living on the main thread.
class TrayIcon : public QObject {
public:
    TrayIcon(TrayIconOptions options, const QPixmap& image, QObject* parent)
        : QObject(parent),
          icon_(new QSystemTrayIcon(QIcon(image), this)),
          options_(std::move(options)) {
        icon_->setToolTip(QString::fromStdString(options_.tooltip));
        // Qt reports clicks once they are complete; they are handed on as the button's release.
        connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            TrayIconEvent event;
            switch (reason) {
                case QSystemTrayIcon::Trigger:
                    event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up};
                    break;
                case QSystemTrayIcon::DoubleClick:
                    event = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, TrayIconEvent::State::Up};
                    break;
                case QSystemTrayIcon::MiddleClick:
                    event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::State::Up};
                    break;
                case QSystemTrayIcon::Context:
                    event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::State::Up};
                    break;
                default: return;
            }
            if (options_.on_icon_event) options_.on_icon_event(event);
#ifdef Q_OS_MACOS
            // Without a context menu a left click reaches the handler; the menu opens on the
            // right click only.
            if (!options_.menu_on_left_click && reason == QSystemTrayIcon::Context && menu_)
                menu_->popup(QCursor::pos());
#endif
        });
        set_menu(options_.menu);
        icon_->show();
    }

    ~TrayIcon() override { delete menu_; }

    // Replaces the menu whole.
    void set_menu(const TrayMenu& entries) {
        auto* menu = new QMenu();
        for (const auto& entry : entries) {
            if (entry.separator) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(QString::fromStdString(entry.label));
            action->setEnabled(entry.enabled);
            action->setObjectName(QString::fromStdString(entry.id));
            std::string id = entry.id;
            connect(action, &QAction::triggered, this, [this, id] {
                if (options_.on_menu_event) options_.on_menu_event(id);
            });
        }
        // On X11 a left click never opens the context menu; macOS opens it on any click, so
        // there the menu is popped up by hand when a left click must reach the handler.
#ifdef Q_OS_MACOS
        if (options_.menu_on_left_click) icon_->setContextMenu(menu);
#else
        icon_->setContextMenu(menu);
#endif
        if (menu_) menu_->deleteLater();
        menu_ = menu;
    }

private:
    QSystemTrayIcon* icon_;
    QMenu* menu_ = nullptr;
    TrayIconOptions options_;
};

namespace {

QMessageBox* make_message_box(DialogKind kind, const std::string& title, const std::string& text) {
    auto* box = new QMessageBox();
    box->setIcon(kind == DialogKind::Error     ? QMessageBox::Critical
                 : kind == DialogKind::Warning ? QMessageBox::Warning
                                               : QMessageBox::Information);
    box->setWindowTitle(QString::fromStdString(title));
    // Service error texts reach these dialogs: never read them as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(text));
    return box;
}

// Runs `fn` on the main thread and waits for it (at once when already there).
void run_on_main_and_wait(QObject* main_object, const std::function<void()>& fn) {
    if (QThread::currentThread() == main_object->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(main_object, fn, Qt::BlockingQueuedConnection);
}

}  // namespace

Result<void> QtShell::create_tray_icon(TrayIconOptions options) {
    QPixmap image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(options.png.data()), static_cast<uint>(options.png.size()),
                            "PNG")) {
        return make_error("The tray image could not be decoded as PNG");
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log_warn(lc_tray, "[tray] No system tray is available; the program runs without its tray icon");
    }
    std::string id = options.id;
    auto* tray = new TrayIcon(std::move(options), image, this);
    std::lock_guard lock(trays_mutex_);
    trays_[id] = tray;
    return success();
}

bool QtShell::has_tray_icon(const std::string& id) {
    std::lock_guard lock(trays_mutex_);
    return trays_.count(id) != 0;
}

Result<void> QtShell::set_tray_menu(const std::string& id, TrayMenu menu) {
    TrayIcon* tray = nullptr;
    {
        std::lock_guard lock(trays_mutex_);
        auto it = trays_.find(id);
        if (it == trays_.end()) return make_error("no tray icon with the id " + id);
        tray = it->second;
    }
    QPointer<TrayIcon> target = tray;
    QMetaObject::invokeMethod(
        this,
        [target, menu = std::move(menu)] {
            if (target) target->set_menu(menu);
        },
        Qt::QueuedConnection);
    return success();
}

void QtShell::show_message_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    QMetaObject::invokeMethod(
        this,
        [kind, title, text] {
            QMessageBox* box = make_message_box(kind, title, text);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setStandardButtons(QMessageBox::Ok);
            box->show();
        },
        Qt::QueuedConnection);
}

void QtShell::run_message_dialog(DialogKind kind, const std::string& title, const std::string& text) {
    run_on_main_and_wait(this, [kind, title, text] {
        std::unique_ptr<QMessageBox> box(make_message_box(kind, title, text));
        box->setStandardButtons(QMessageBox::Ok);
        box->exec();
    });
}

bool QtShell::ask_yes_no(DialogKind kind, const std::string& title, const std::string& text) {
    bool yes = false;
    run_on_main_and_wait(this, [&yes, kind, title, text] {
        std::unique_ptr<QMessageBox> box(make_message_box(kind, title, text));
        QPushButton* accept = box->addButton("Yes", QMessageBox::AcceptRole);
        box->addButton("No", QMessageBox::RejectRole);
        box->setDefaultButton(accept);
        box->exec();
        yes = box->clickedButton() == accept;
    });
    return yes;
}

void QtShell::restart() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The print service's last reports go before the new program starts, so that it
            // finds the journal as this one leaves it.
            run_quit_hook();
            auto config = services_->updater;
            std::string program =
                config ? config->target.string() : QCoreApplication::applicationFilePath().toStdString();
            auto started = start_program_after([this] { release_single_instance_lock(); }, program, {});
            if (!started) {
                log_error(lc_updater, "[updater] Failed to restart: " + started.error());
                take_single_instance_lock();
                cancel_quit();
                return;
            }
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

}  // namespace tembra
