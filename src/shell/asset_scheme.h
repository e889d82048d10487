#pragma once
#include <QWebEngineUrlSchemeHandler>

namespace tembra {

// The scheme the window's page is served from: "tembra://localhost/index.html".
inline constexpr const char* kAssetScheme = "tembra";

// Registers the scheme as secure and CORS-enabled; must run before the application exists.
void register_asset_scheme();

// Serves the embedded UI files, and the page's bridge to the program (kBridgeScriptPath).
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace tembra
