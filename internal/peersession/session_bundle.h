// The diagnostic-bundle family of the session: the prepared bundle, the
// caches of what the producing diagnostics streams have sent, and the queue
// of received documents. Private to the session's source files.
//
// Threads: the session's `mu_` guards this state; the caller's threads
// prepare and send, a bundle stream's receiver thread fills the documents
// queue.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_BUNDLE_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_BUNDLE_H_

#include <map>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/sync.h"
#include "internal/peersession/session.h"

namespace kestry::peersession {

struct Session::BundleFamily {
  // Guarded by the session's `mu_`: both are checked against the stream
  // table whenever they are used.
  std::shared_ptr<PreparedBundle> prepared;
  // What each producing diagnostics stream has sent, by stream id.
  std::map<base::Bytes, std::shared_ptr<DiagnosticCache>> caches;
  base::Queue<BundleEvent> documents{1};
};

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_BUNDLE_H_
