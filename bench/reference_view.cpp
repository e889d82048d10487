// The reference the program's start-up, memory and idle CPU are measured against: a Qt window
// 800x780 with one web view showing a small page from a custom scheme, registered secure and
// CORS-enabled like the program's own, and nothing else.

#include <QApplication>
#include <QBuffer>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

namespace {

// The same scheme and host as the program's page, so that one DevTools client finds both.
constexpr const char* kScheme = "tembra";

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Reference</title>
<style>body { margin: 0; font-family: sans-serif; background: #0a0a0a; color: #fafafa; }
main { display: flex; height: 100vh; align-items: center; justify-content: center; }</style>
</head><body><main><p>A small page.</p></main></body></html>
)HTML";

class PageHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        if (job->requestUrl().host() != "localhost" || job->requestUrl().path() != "/index.html") {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(kPage);
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html", buffer);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);

    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Reference");
    window.resize(800, 780);
    auto* profile = new QWebEngineProfile(&window);
    profile->installUrlSchemeHandler(kScheme, new PageHandler(profile));
    auto* page = new QWebEnginePage(profile, &window);
    auto* view = new QWebEngineView(&window);
    view->setPage(page);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    view->load(QUrl(QString("%1://localhost/index.html").arg(kScheme)));
    window.show();
    const int code = app.exec();
    delete view;
    delete page;
    return code;
}
