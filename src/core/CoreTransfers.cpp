/*
 * Runs the engine's HTTP transfers, either into a package file or into a string in memory. Both
 * kinds share one setup for protocols, progress, limits and certificates, then add their own write
 * target and block until curl is done. Their result is a single int, zero on success, which
 * errorText turns into words for display.
 */
#include "core/Core.h"

#include "DeviceProtocol.h"
#include "PackageWriter.h"
#include "Transfer.h"
#include "support/Paths.h"
#include "support/Session.h"

namespace zr::portal {

namespace {

// libcurl receives 16 KiB at a time by default: a receive call and a poll for every 16 KiB,
// which holds a fast download to about 70 % of what the curl tool (100 KiB) reaches.
constexpr long kDownloadBufferBytes = 256 * 1024;

// Links come from the network: plain and TLS HTTP only, verification left on.
void prepareTransfer(zrcurl::session& session, const char* url, zrcurl::progress_callback progress,
                     const TransferLimits& limits) {
    session.set_progress(std::move(progress));
    // With CURLOPT_FAILONERROR a status of 400 or above ends as a curl error, so a server's error
    // page is not taken for a package or a licence. The progress data is the session's own
    // address, so the session must stay in place until perform returns.
    session.setopt(CURLOPT_URL, url)
        .setopt(CURLOPT_PROTOCOLS_STR, "http,https")
        .setopt(CURLOPT_NOPROGRESS, 0L)
        .setopt(CURLOPT_FAILONERROR, 1L)
        .setopt(CURLOPT_XFERINFOFUNCTION, &zrcurl::session::xferinfo)
        .setopt(CURLOPT_XFERINFODATA, &session);
    applyLimits(session.handle(), limits);
    const std::string authority = paths::caBundleFile();
    session.setopt(CURLOPT_CAINFO, authority.c_str(), !authority.empty());
}

} // namespace

int Core::downloadFile(const char* /*name*/, const char* url, const char* path,
                       zrcurl::progress_callback progress, PackageDigest* digest) {
    PackageWriter file(path, digest != nullptr);
    if (!file.isOpen()) {
        return Product::ErrorCannotOpenPackage;
    }
    int result;
    {
        // The session ends with this block, before the commit, while the writer it points to still
        // exists.
        zrcurl::session session;
        prepareTransfer(session, url, std::move(progress), engineLimits().download);
        session.setopt(CURLOPT_BUFFERSIZE, kDownloadBufferBytes)
            .setopt(CURLOPT_WRITEFUNCTION, &PackageWriter::write)
            .setopt(CURLOPT_WRITEDATA, &file);
        result = session.perform();
    }
    // A complete transfer still counts as failed if its file cannot be committed.
    if (result == CURLE_OK && !file.commit(digest)) {
        result = CURLE_WRITE_ERROR;
    }
    return result;
}

int Core::downloadText(const char* /*name*/, const char* url, std::string* text,
                       zrcurl::progress_callback progress) {
    const TransferLimits limits = engineLimits().licenceText;
    const size_t before = text->size();
    // The bound covers text already present: with 100 bytes there and a limit of 1000, it is 1100.
    // A zero limit stays zero instead of becoming the present length.
    BoundedText sink(*text, limits.replyBytes == 0 ? 0 : before + limits.replyBytes);
    zrcurl::session session;
    prepareTransfer(session, url, std::move(progress), limits);
    session.setopt(CURLOPT_WRITEFUNCTION, &BoundedText::write).setopt(CURLOPT_WRITEDATA, &sink);
    const int result = session.perform();
    if (sink.overflowed()) {
        // No answer, not the first part of one.
        text->resize(before);
        logOverflow(url, limits.replyBytes);
    }
    return result;
}

std::string Core::errorText(int code) {
    // Asked first, as such a code must not reach curl's own table below.
    if (const long status = Product::refusedUploadStatus(code)) {
        return "The device refused the upload (HTTP status " + std::to_string(status) + ")";
    }
    if (code < 1) {
        return code == Product::ErrorIntegrity ? "Cannot verify downloaded file integrity"
                                               : "Unexpected Error";
    }
    return curl_easy_strerror(static_cast<CURLcode>(code));
}

bool Core::fetchLicenseText(ProductPtr product, std::string* text, const Abandon& abandon) {
    // Holding the record keeps its link valid during the transfer, even if a sync publishes
    // another.
    Product::CloudPtr record = product ? product->cloud() : nullptr;
    if (!record || record->licenseAgreement.empty() || (abandon && abandon())) {
        return false;
    }
    return downloadText(nullptr, record->licenseAgreement.c_str(), text,
                        abandon ? zrcurl::abandoning(abandon) : nullptr) == 0;
}

} // namespace zr::portal
