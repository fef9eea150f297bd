// Document, whiteboard, annotation and playback streams.
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"

namespace kestry::peersession {

// Answers document, whiteboard and annotation calls (request, open, send) with ErrState at once,
// without looking at their arguments. The per-stream record is an empty struct, so nothing is
// remembered between calls, and closing a stream leaves the queues as they are. cleanupCollab is
// where state changes: it empties the four event queues and closes them.
struct Session::CollabStream {};

base::Result<base::Bytes> Session::RequestDocument() { return ErrState; }
base::Result<base::Bytes> Session::RequestWhiteboard() { return ErrState; }
base::Result<base::Bytes> Session::RequestAnnotation(base::ByteView, uint32_t, uint32_t) {
  return ErrState;
}
base::Result<base::Bytes> Session::OpenDocumentStream(base::ByteView) { return ErrState; }
base::Result<base::Bytes> Session::OpenWhiteboardStream(base::ByteView) { return ErrState; }
base::Result<base::Bytes> Session::OpenAnnotationStream(base::ByteView) { return ErrState; }
base::Error Session::SendDocument(base::ByteView, protocol::document::Operation) {
  return ErrState;
}
base::Error Session::SendWhiteboard(base::ByteView, protocol::whiteboard::Operation) {
  return ErrState;
}
base::Error Session::SendAnnotation(base::ByteView, protocol::annotation::Event) {
  return ErrState;
}

base::Error Session::buildCollabStreamLocked(const std::shared_ptr<Stream>&) { return ErrState; }
void Session::closeCollabLocked(const std::shared_ptr<Stream>&) {}
void Session::cleanupCollab() {
  while (documents_.TryPop()) {
  }
  // The queue is emptied before it is closed, so events that were still waiting are dropped here.
  documents_.Close();
  while (whiteboards_.TryPop()) {
  }
  whiteboards_.Close();
  while (annotations_.TryPop()) {
  }
  annotations_.Close();
  while (playbacks_.TryPop()) {
  }
  playbacks_.Close();
}

}  // namespace kestry::peersession
