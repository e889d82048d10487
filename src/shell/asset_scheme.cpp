#include "shell/asset_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/ipc_bridge.h"
#include "shell/ui_assets.h"

namespace tembra {

void register_asset_scheme() {
    QWebEngineUrlScheme scheme(kAssetScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestUrl().host() != "localhost") {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    if (job->requestUrl().path() == kBridgeScriptPath) {
        auto* buffer = new QBuffer(job);
        buffer->setData(IpcBridge::page_script());
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/javascript", buffer);
        return;
    }
    auto served = serve_ui_path(job->requestUrl().path().toStdString());
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(served->bytes));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(mime_type_for(served->path)), buffer);
}

}  // namespace tembra
