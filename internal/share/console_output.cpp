// What the v2 console prints: the exact previews of pending requests, the
// values that granted streams deliver, and the encoding of its lines. Every
// function here builds a line and returns it; none writes.
#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/featurecap/featurecap.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/servicestatus/servicestatus.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"
#include "internal/protocol/whiteboard/whiteboard.h"
#include "internal/share/console_internal.h"

namespace kestry::share {

namespace {

using base::json::Value;
namespace fc = protocol::featurecap;

// The items keep the order they are listed in, and nested values are written in build order, so
// the order at the call is the order the reader sees.
Value TextArray(std::initializer_list<const char*> items) {
  Value out = Value::Array();
  for (const char* item : items) out.Push(item);
  return out;
}

// The annotation surface, shared-cursor surface, whiteboard and document
// members of an approval line.
base::Error AddCollabPreview(const fc::Request& request, ConsoleLine& line) {
  // Each case that decodes does so before it writes, so a descriptor that fails to decode returns
  // the decoder's error with the line still as the caller filled it. The line already holds
  // "feature" and "resource" when it arrives from ApprovalLine; the cases replace both by plain
  // assignment.
  switch (request.Feature) {
    case fc::CollabAnnotation: {
      KESTRY_ASSIGN_OR_RETURN(
          auto d, protocol::annotation::UnmarshalSurfaceDescriptor(request.ResourceDescriptor));
      line["feature"] = "collab.annotation.v1";
      line["resource"] = "collab.annotation-surface-generation.v1";
      line["surfaceId"] = HexID(d.SurfaceID);
      line["surfaceGeneration"] = d.SurfaceGeneration;
      // A constant, unlike the whiteboard and document cases, which print the writer direction
      // found in the descriptor.
      line["directions"] = "both";
      line["osPointerInput"] = false;
      return base::Error();
    }
    case fc::CollabSharedCursor: {
      KESTRY_ASSIGN_OR_RETURN(
          auto d, protocol::sharedcursor::UnmarshalSurfaceDescriptor(request.ResourceDescriptor));
      line["feature"] = "collab.shared-cursor.v1";
      line["resource"] = "collab.cursor-surface-generation.v1";
      line["surfaceId"] = HexID(d.SurfaceID);
      line["surfaceGeneration"] = d.SurfaceGeneration;
      line["directions"] = "both";
      line["osPointerInput"] = false;
      // The timeout is a constant of this preview and does not come from the descriptor, so it has
      // to be changed here by hand if the cursor's idle limit ever changes.
      line["idleTimeoutMs"] = 15000;
      return base::Error();
    }
    case fc::CollabWhiteboard: {
      KESTRY_ASSIGN_OR_RETURN(
          auto d, protocol::whiteboard::UnmarshalResourceDescriptor(request.ResourceDescriptor));
      line["feature"] = "collab.whiteboard.v1";
      line["resource"] = "collab.whiteboard-object.v1";
      line["boardId"] = HexID(d.BoardID);
      line["boardGeneration"] = d.BoardGeneration;
      line["writerDirection"] = d.WriterDirection;
      line["snapshotInterval"] = d.SnapshotInterval;
      return base::Error();
    }
    case fc::CollabDocument: {
      KESTRY_ASSIGN_OR_RETURN(
          auto d, protocol::document::UnmarshalResourceDescriptor(request.ResourceDescriptor));
      line["feature"] = "collab.document.v1";
      line["resource"] = "collab.document-object.v1";
      line["documentId"] = HexID(d.DocumentID);
      line["documentGeneration"] = d.DocumentGeneration;
      line["writerDirection"] = d.WriterDirection;
      line["snapshotInterval"] = d.SnapshotInterval;
      return base::Error();
    }
    case fc::CollabPlayback:
      // Only ever requested by the peer: the preview names what would be
      // granted rather than falling back to the message names.
      line["feature"] = "collab.playback.v1";
      line["resource"] = "collab.playback-object.v1";
      // The resource descriptor is not decoded here, so this case cannot fail and adds no id,
      // generation or direction to the line.
      return base::Error();
    // A feature without a case is not an error: the line keeps the names that were set before the
    // call.
    default:
      return base::Error();
  }
}

// On a name both lines have, the value of `from` wins. That is how a preview's "feature" and
// "resource" take the place of the message names in ApprovalLine. `from` is taken by value so that
// its values can be moved out; the names are map keys, hence const, and are copied.
void Merge(ConsoleLine& into, ConsoleLine from) {
  for (auto& [name, value] : from) into[name] = std::move(value);
}

}  // namespace

// Members that were set in the order "text", "kind" come out as {"kind":...,"text":...}, because
// the map iterates by name. An empty line gives "{}".
std::string EncodeConsoleLine(const ConsoleLine& line) {
  // The top level comes sorted from the map; nested values are written in
  // the order they were built, which is the order their records define.
  base::json::WriteOptions nested;
  // This setting reaches only the values passed to Write below. The member names are appended
  // separately and ask for the same escaping through their own argument.
  nested.escape_html = true;
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : line) {
    // The comma goes before each member except the first, so there is no trailing comma to remove
    // and a line with one member gets none.
    if (!first) out.push_back(',');
    first = false;
    base::json::AppendQuoted(out, name, true);
    out.push_back(':');
    out += base::json::Write(value, nested);
  }
  out.push_back('}');
  return out;
}

// Each byte becomes two digits, so an empty id gives an empty string instead of an error.
std::string HexID(base::ByteView id) { return base::HexEncode(id); }

std::optional<base::Bytes> ParseHexID(std::string_view text) {
  // The length is tested before decoding because valid hexadecimal of another length, such as 30
  // digits for 15 bytes, must also be refused. After this test a successful decode yields exactly
  // 16 bytes.
  if (text.size() != 32) return std::nullopt;
  auto id = base::HexDecode(text);  // either letter case
  if (!id.ok()) return std::nullopt;
  return std::move(*id);
}

// Ids, generations and limits come from the decoded descriptor; the remaining members are fixed
// text about what approval would allow. If decoding fails, its error is returned and no line
// exists. ApprovalLine merges the result over its own members, so a name used here replaces the
// same name there.
base::Result<ConsoleLine> HealthPreview(base::ByteView descriptor) {
  KESTRY_ASSIGN_OR_RETURN(auto d, protocol::devicehealth::UnmarshalResourceDescriptor(descriptor));
  ConsoleLine line;
  line["feature"] = "device.health.read.v1";
  line["resource"] = "diagnostic.health-allowlist.v1";
  line["healthId"] = HexID(d.HealthID);
  line["healthGeneration"] = d.HealthGeneration;
  line["producerDirection"] = d.ProducerDirection;
  line["fieldSet"] = d.FieldSet;
  line["minimumIntervalMs"] = d.MinimumIntervalMS;
  line["maximumSnapshots"] = d.MaximumSnapshots;
  // This list is fixed and is not worked out from d.FieldSet. Its names are the ones HealthOutput
  // uses for the collected values, so a field that is added or renamed there needs the same change
  // here, or the approval would describe something other than what is printed.
  line["fields"] = TextArray({"osFamily", "architecture", "logicalCpuCount", "memoryTotalMiB",
                              "memoryAvailableMiB", "uptimeMinutes"});
  line["source"] = "fixed local operating-system collector";
  line["collection"] = "explicit local /health-collect command on an approved active stream";
  line["pathsOrCommandsAccepted"] = false;
  line["memoryBucketMiB"] = 256;
  return line;
}

// Built like HealthPreview, with an operation set in place of the field set.
base::Result<ConsoleLine> NetworkPreview(base::ByteView descriptor) {
  KESTRY_ASSIGN_OR_RETURN(auto d,
                          protocol::networkdiagnostics::UnmarshalResourceDescriptor(descriptor));
  ConsoleLine line;
  line["feature"] = "network.diagnostics.read.v1";
  line["resource"] = "diagnostic.current-session-path.v1";
  line["diagnosticsId"] = HexID(d.DiagnosticsID);
  line["diagnosticsGeneration"] = d.DiagnosticsGeneration;
  line["producerDirection"] = d.ProducerDirection;
  line["operationSet"] = d.OperationSet;
  line["minimumIntervalMs"] = d.MinimumIntervalMS;
  line["maximumSnapshots"] = d.MaximumSnapshots;
  // The same seven names appear as members in NetworkOutput, and the two lists have to be kept in
  // step by hand.
  line["fields"] =
      TextArray({"connectionState", "pathStatus", "localCandidateType", "remoteCandidateType",
                 "transportProtocol", "iceGeneration", "restartAttempts"});
  line["source"] = "already-owned current Kestry peer state; no active probes or target input";
  line["collection"] = "explicit local /network-collect command on an approved active stream";
  line["pathsOrCommandsAccepted"] = false;
  return line;
}

// Limits are counted in events here, not snapshots, and a byte limit is printed as well. Whether
// this side has a log source cannot be read from the descriptor, so ApprovalLine adds that member
// after merging.
base::Result<ConsoleLine> LogPreview(base::ByteView descriptor) {
  KESTRY_ASSIGN_OR_RETURN(auto d, protocol::logtail::UnmarshalResourceDescriptor(descriptor));
  ConsoleLine line;
  line["feature"] = "log.tail.v1";
  line["resource"] = "diagnostic.structured-log-source.v1";
  line["tailId"] = HexID(d.TailID);
  line["tailGeneration"] = d.TailGeneration;
  line["producerDirection"] = d.ProducerDirection;
  line["sourceIdentifier"] = d.SourceIdentifier;
  line["fieldSet"] = d.FieldSet;
  line["minimumIntervalMs"] = d.MinimumIntervalMS;
  line["maximumEvents"] = d.MaximumEvents;
  line["maximumSealedBytes"] = d.MaximumSealedBytes;
  line["fields"] = TextArray({"severity", "component", "eventCode"});
  line["source"] =
      "locally configured fixed Kestry runtime source; starts at end after stream approval";
  line["collection"] = "explicit local /log-poll command on an approved active stream";
  line["pathsOrCommandsAccepted"] = false;
  // Listed apart from "fields" because markers are not members of an event with a value of their
  // own.
  line["markers"] = TextArray({"rotation", "redacted"});
  return line;
}

// Follows the same pattern as the other diagnostics previews. The names under "fields" match the
// members that ServiceOutput writes.
base::Result<ConsoleLine> ServicePreview(base::ByteView descriptor) {
  KESTRY_ASSIGN_OR_RETURN(auto d, protocol::servicestatus::UnmarshalResourceDescriptor(descriptor));
  ConsoleLine line;
  line["feature"] = "service.status.read.v1";
  line["resource"] = "diagnostic.service-status-allowlist.v1";
  line["statusId"] = HexID(d.StatusID);
  line["statusGeneration"] = d.StatusGeneration;
  line["producerDirection"] = d.ProducerDirection;
  line["serviceIdentifier"] = d.ServiceIdentifier;
  line["fieldSet"] = d.FieldSet;
  line["minimumIntervalMs"] = d.MinimumIntervalMS;
  line["maximumSnapshots"] = d.MaximumSnapshots;
  line["maximumSealedBytes"] = d.MaximumSealedBytes;
  line["fields"] = TextArray({"lifecycle", "startupMode", "health", "restartCount"});
  line["source"] = "fixed local Kestry service; read-only status and configuration query";
  line["collection"] = "explicit local /service-collect command on an approved active stream";
  line["pathsOrCommandsAccepted"] = false;
  // This qualifies the restart count for the person who approves: a printed count of 0 must not be
  // read as proof that the service never restarted.
  line["restartCountScope"] = "bounded source projection; zero does not prove no previous restarts";
  line["serviceManagementAllowed"] = false;
  return line;
}

// Unlike the other diagnostics previews, this one prints no id and no generation. It shows the
// size and shape of the transfer: which sections, how long the document is and how it is cut into
// chunks.
base::Result<ConsoleLine> BundlePreview(base::ByteView descriptor) {
  KESTRY_ASSIGN_OR_RETURN(auto d,
                          protocol::diagnosticbundle::UnmarshalResourceDescriptor(descriptor));
  ConsoleLine line;
  line["feature"] = "diagnostic.bundle.v1";
  line["resource"] = "diagnostic.bundle-inventory.v1";
  line["producerDirection"] = d.Direction;
  line["sectionMask"] = d.SectionMask;
  line["documentLength"] = d.DocumentLength;
  line["chunkBytes"] = d.ChunkBytes;
  line["chunkCount"] = d.ChunkCount;
  line["maximumSealedBytes"] = d.MaximumSealedBytes;
  line["pathsOrCommandsAccepted"] = false;
  line["sourceCollectionAllowed"] = false;
  line["outputPersistenceAllowed"] = false;
  line["selection"] = "already separately authorized local source results only";
  // The bundle id and the document digest are left out of the line, and the decoded fields are
  // cleared before d goes out of scope. Anything that needs them must read them above this point.
  base::Wipe(d.BundleID);
  base::Wipe(d.DocumentDigest);
  return line;
}

// Every member is written whatever the status says, so the line has the same shape for each
// snapshot and a reader has to look at "status" and "reasonCode" before relying on the values.
ConsoleLine HealthOutput(base::ByteView stream_id, const protocol::devicehealth::Snapshot& s) {
  ConsoleLine line;
  line["kind"] = "v2-health-state";
  line["streamId"] = HexID(stream_id);
  line["revision"] = s.Revision;
  line["status"] = s.Status;
  line["reasonCode"] = s.ReasonCode;
  line["osFamily"] = s.OSFamily;
  line["architecture"] = s.Architecture;
  line["logicalCpuCount"] = s.LogicalCPUCount;
  line["memoryTotalMiB"] = s.MemoryTotalMiB;
  line["memoryAvailableMiB"] = s.MemoryAvailableMiB;
  line["uptimeMinutes"] = s.UptimeMinutes;
  return line;
}

// Opens with the same five members as the health and service outputs: kind, streamId, revision,
// status and reasonCode. What follows is particular to the network path.
ConsoleLine NetworkOutput(base::ByteView stream_id,
                          const protocol::networkdiagnostics::Snapshot& s) {
  ConsoleLine line;
  line["kind"] = "v2-network-state";
  line["streamId"] = HexID(stream_id);
  line["revision"] = s.Revision;
  line["status"] = s.Status;
  line["reasonCode"] = s.ReasonCode;
  line["connectionState"] = s.ConnectionState;
  line["pathStatus"] = s.PathStatus;
  line["localCandidateType"] = s.LocalCandidateType;
  line["remoteCandidateType"] = s.RemoteCandidateType;
  line["transportProtocol"] = s.TransportProtocol;
  line["iceGeneration"] = s.ICEGeneration;
  line["restartAttempts"] = s.RestartAttempts;
  return line;
}

ConsoleLine LogOutput(base::ByteView stream_id, const protocol::logtail::Event& e) {
  ConsoleLine line;
  line["kind"] = "v2-log-event";
  line["streamId"] = HexID(stream_id);
  line["tailId"] = HexID(e.TailID);
  line["tailGeneration"] = e.TailGeneration;
  line["sourceGeneration"] = e.SourceGeneration;
  line["sequence"] = e.Sequence;
  // The event's own kind needs a different name because "kind" already says what sort of console
  // line this is; assigning to "kind" would overwrite "v2-log-event".
  line["eventKind"] = e.Kind;
  line["severity"] = e.Severity;
  line["component"] = e.Component;
  line["eventCode"] = e.EventCode;
  line["discardedCount"] = e.DiscardedCount;
  return line;
}

// The restart count is printed as it stands in the snapshot; the caveat about its meaning appears
// only in ServicePreview.
ConsoleLine ServiceOutput(base::ByteView stream_id, const protocol::servicestatus::Snapshot& s) {
  ConsoleLine line;
  line["kind"] = "v2-service-state";
  line["streamId"] = HexID(stream_id);
  line["revision"] = s.Revision;
  line["status"] = s.Status;
  line["reasonCode"] = s.ReasonCode;
  line["lifecycle"] = s.Lifecycle;
  line["startupMode"] = s.StartupMode;
  line["health"] = s.Health;
  line["restartCount"] = s.RestartCount;
  return line;
}

// Reports on the bundle without showing its content: for each section the line carries counts,
// lengths, a reason and a status, but no payload bytes, digests or bundle id. A document that does
// not decode gives no line at all.
base::Result<ConsoleLine> BundleOutput(base::ByteView document) {
  KESTRY_ASSIGN_OR_RETURN(auto doc, protocol::diagnosticbundle::UnmarshalDocument(document));
  Value sections = Value::Array();
  // The entry is taken by non-const reference so that the wipes at the end of the loop clear the
  // decoded document itself and not a copy.
  for (auto& entry : doc.Entries) {
    // Members in byte order of their names, like every map this console
    // writes.
    Value section = Value::Object();
    section.Add("itemCount", entry.ItemCount);
    section.Add("payloadLength", entry.PayloadLength);
    section.Add("reason", entry.Reason);
    section.Add("section", entry.SectionID);
    section.Add("status", entry.Status);
    sections.Push(std::move(section));
    // The section above took only the payload's length, so the payload and its digest are no
    // longer needed and are cleared entry by entry.
    base::Wipe(entry.Payload);
    base::Wipe(entry.PayloadDigest);
  }
  base::Wipe(doc.BundleID);
  ConsoleLine line;
  line["kind"] = "v2-bundle-received";
  // The size of the encoded document as it was received, which is not the sum of the payload
  // lengths in "sections".
  line["bytes"] = static_cast<uint64_t>(document.size());
  line["sections"] = std::move(sections);
  line["outputPersisted"] = false;
  return line;
}

// The command list is display text only: each entry is a word with its placeholders, printed in
// table order. Changing an entry here does not change what RunV2Command accepts, so the two must
// be edited together.
ConsoleLine ReadyLine(bool log_source_configured) {
  static constexpr const char* kCommands[] = {
      "/bundle-prepare SECTION_MASK",
      "/bundle-request",
      "/bundle-open GRANT_HEX",
      "/bundle-send STREAM_HEX",
      "/bundle-cancel",
      "/service-request",
      "/service-open GRANT_HEX",
      "/service-collect STREAM_HEX",
      "/log-request",
      "/log-open GRANT_HEX",
      "/log-poll STREAM_HEX",
      "/network-request",
      "/network-open GRANT_HEX",
      "/network-collect STREAM_HEX",
      "/health-request",
      "/health-open GRANT_HEX",
      "/health-collect STREAM_HEX",
      "/approve REQUEST_HEX",
      "/deny REQUEST_HEX",
      "/request",
      "/open GRANT_HEX",
      "/send STREAM_HEX TEXT",
      "/annotation-request SURFACE_HEX GENERATION",
      "/annotation-open GRANT_HEX",
      "/annotation-begin STREAM_HEX STROKE_HEX X Y WIDTH RGBA",
      "/annotation-append STREAM_HEX STROKE_HEX X Y",
      "/annotation-end STREAM_HEX STROKE_HEX",
      "/annotation-undo STREAM_HEX STROKE_HEX",
      "/annotation-clear STREAM_HEX",
      "/cursor-request",
      "/cursor-open GRANT_HEX",
      "/cursor-send LANE_HEX X Y VISIBILITY",
      "/document-request",
      "/document-open GRANT_HEX",
      "/document-insert STREAM_HEX BASE_VERSION OFFSET_UTF8 TEXT",
      "/document-delete STREAM_HEX BASE_VERSION OFFSET_UTF8 LENGTH_UTF8",
      "/whiteboard-request",
      "/whiteboard-open GRANT_HEX",
      "/whiteboard-line STREAM_HEX X1 Y1 X2 Y2",
      "/whiteboard-clear STREAM_HEX",
      "/revoke GRANT_HEX",
      "/stop",
  };
  // Makes a change in the number of commands a deliberate one: adding or dropping an entry fails
  // to compile until the count is adjusted. A changed spelling is not caught.
  static_assert(std::size(kCommands) == 42);
  Value commands = Value::Array();
  for (const char* c : kCommands) commands.Push(c);
  ConsoleLine line;
  line["kind"] = "v2-ready";
  line["approval"] = "local terminal action required for every request";
  line["commands"] = std::move(commands);
  line["logSourceConfigured"] = log_source_configured;
  return line;
}

// Fills in the members common to all requests, then lets the feature's preview add to them and
// replace some. The descriptor is decoded before the line is returned, so the caller gets either a
// complete preview or an error, never a half-filled line.
base::Result<ConsoleLine> ApprovalLine(const fc::Request& request, bool log_source_configured) {
  ConsoleLine line;
  line["kind"] = "v2-approval-required";
  line["requestId"] = HexID(request.RequestID);
  // These message names are the starting values. Each case below that has its own names overwrites
  // them, so they must be set before the switch; set after it, they would hide the real feature.
  line["feature"] = "message.v1";
  line["resource"] = "empty.v1";
  line["durationMs"] = request.RequestedDurationMS;
  line["maxStreams"] = request.MaxStreams;
  line["maxEncryptedRecordBytes"] = request.MaxBytes;
  // Each direction's share of the budget; 64-bit so 4294967295 rounds up
  // without wrapping.
  line["direction1Bytes"] = (static_cast<uint64_t>(request.MaxBytes) + 1) / 2;
  line["direction2Bytes"] = static_cast<uint64_t>(request.MaxBytes / 2);
  // The id is taken straight from the request and no preview overwrites it, so it still identifies
  // the feature when the switch has no names for it.
  line["featureId"] = request.Feature;
  switch (request.Feature) {
    // The braces give each case its own scope for `preview`. A decoding error leaves the whole
    // function from inside the macro, dropping the line with the message names still in it, so
    // such a request is not shown as a message request.
    case fc::DeviceHealthRead: {
      KESTRY_ASSIGN_OR_RETURN(auto preview, HealthPreview(request.ResourceDescriptor));
      Merge(line, std::move(preview));
      break;
    }
    case fc::NetworkDiagnosticsRead: {
      KESTRY_ASSIGN_OR_RETURN(auto preview, NetworkPreview(request.ResourceDescriptor));
      Merge(line, std::move(preview));
      break;
    }
    case fc::LogTail: {
      KESTRY_ASSIGN_OR_RETURN(auto preview, LogPreview(request.ResourceDescriptor));
      Merge(line, std::move(preview));
      // Comes from the caller and tells about this side's setup, so the person approving can see
      // whether a local source is there to be read.
      line["localSourceConfigured"] = log_source_configured;
      break;
    }
    case fc::ServiceStatusRead: {
      KESTRY_ASSIGN_OR_RETURN(auto preview, ServicePreview(request.ResourceDescriptor));
      Merge(line, std::move(preview));
      break;
    }
    case fc::DiagnosticBundle: {
      KESTRY_ASSIGN_OR_RETURN(auto preview, BundlePreview(request.ResourceDescriptor));
      Merge(line, std::move(preview));
      break;
    }
    default:
      // The collaboration features write into the line directly instead of returning one to merge.
      // Features without a preview also pass through here and keep the message names.
      KESTRY_RETURN_IF_ERROR(AddCollabPreview(request, line));
      break;
  }
  return line;
}

ConsoleLine MessageLine(const peersession::Message& m) {
  ConsoleLine line;
  line["kind"] = "v2-message";
  line["streamId"] = HexID(m.StreamID);
  // The text is stored as received and escaped only by EncodeConsoleLine. A line feed or quotation
  // mark inside it therefore cannot split or end the printed line.
  line["text"] = m.Text;
  return line;
}

// Prints the text of the whole document state, not the change that led to it, so each line stands
// by itself.
ConsoleLine DocumentLine(const peersession::DocumentEvent& e) {
  ConsoleLine line;
  line["kind"] = "v2-document-state";
  line["streamId"] = HexID(e.StreamID);
  line["text"] = std::string(base::AsText(e.State.TextBytes));
  line["documentVersion"] = e.State.DocumentVersion;
  line["nextRevision"] = e.State.NextRevision;
  return line;
}

// Prints the full list of strokes, in the order the state holds them. The nested objects are not
// sorted, so the order of the Add calls is the output order and must not be rearranged.
ConsoleLine WhiteboardLine(const peersession::WhiteboardEvent& e) {
  Value strokes = Value::Array();
  for (const auto& stroke : e.State.Strokes) {
    // The stroke record's own member order and names.
    Value s = Value::Object();
    // Base64 here, while the ids at the top level of console lines are hexadecimal. The bytes 01
    // 02 03 print as "AQID" here but would be "010203" from HexID, so the two forms cannot be
    // compared as text.
    s.Add("ObjectID", base::Base64StdEncode(stroke.ObjectID));
    s.Add("Version", stroke.Version);
    s.Add("RGBA", stroke.RGBA);
    s.Add("Width", stroke.Width);
    // A stroke without points gets null and not an empty array, so a reader of this line has to
    // accept both null and an array under "Points".
    if (stroke.Points.empty()) {
      s.Add("Points", Value::Null());
    } else {
      Value points = Value::Array();
      for (const auto& p : stroke.Points) {
        Value point = Value::Object();
        point.Add("X", p.X);
        point.Add("Y", p.Y);
        points.Push(std::move(point));
      }
      s.Add("Points", std::move(points));
    }
    strokes.Push(std::move(s));
  }
  ConsoleLine line;
  line["kind"] = "v2-whiteboard-state";
  line["streamId"] = HexID(e.StreamID);
  line["strokes"] = std::move(strokes);
  line["totalPoints"] = e.State.TotalPoints;
  line["nextRevision"] = e.State.NextRevision;
  return line;
}

// Gives only totals and counts; the strokes themselves are not printed, in contrast to
// WhiteboardLine.
ConsoleLine AnnotationLine(const peersession::AnnotationEvent& e) {
  ConsoleLine line;
  line["kind"] = "v2-annotation-state";
  line["streamId"] = HexID(e.StreamID);
  line["nextSequence"] = e.State.NextSequence;
  line["totalPoints"] = e.State.TotalPoints;
  // The cast gives the count one fixed width, whatever size_t is on the platform.
  line["activeStrokes"] = static_cast<uint64_t>(e.State.Active.size());
  line["completedStrokes"] = static_cast<uint64_t>(e.State.Completed.size());
  return line;
}

// The surface and sequence members come with a received cursor payload; a
// session that hands over only the sample has none to print.
template <typename Sample>
void AddCursorSample(ConsoleLine& line, const Sample& sample) {
  // The test is made at compile time on the sample's type. All three members must exist, since a
  // type with only two of them gets none printed. Because the function is a template, the branch
  // is discarded for a type without them and its member accesses need not compile.
  if constexpr (requires(const Sample& s) {
                  s.SurfaceID;
                  s.SurfaceGeneration;
                  s.Sequence;
                }) {
    line["surfaceId"] = HexID(sample.SurfaceID);
    line["surfaceGeneration"] = sample.SurfaceGeneration;
    line["sequence"] = sample.Sequence;
  }
  // Position and visibility are written for every sample type, so any type passed here must have
  // these three members.
  line["x"] = sample.X;
  line["y"] = sample.Y;
  line["visibility"] = sample.Visibility;
}

ConsoleLine CursorLine(const peersession::CursorEvent& e) {
  ConsoleLine line;
  line["kind"] = "v2-cursor-state";
  // The cursor's id is printed as a lane id, the same word "/cursor-send" uses for its first
  // argument, and not as "streamId".
  line["laneId"] = HexID(e.LaneID);
  AddCursorSample(line, e.Sample);
  return line;
}

// Uses a nested object instead of a ConsoleLine because a map would sort the members to issued,
// pending, received, streams. The ids are already strings and are printed unchanged, without
// HexID. An empty list gives an empty array, so all four members are present in every result.
std::string AuthorityJSON(const peersession::AuthoritySnapshot& a) {
  auto ids = [](const std::vector<std::string>& list) {
    Value out = Value::Array();
    for (const auto& id : list) out.Push(id);
    return out;
  };
  // The snapshot record's member order.
  Value v = Value::Object();
  v.Add("pending", ids(a.Pending));
  v.Add("received", ids(a.Received));
  v.Add("issued", ids(a.Issued));
  v.Add("streams", ids(a.Streams));
  return base::json::Write(v);
}

}  // namespace kestry::share
