/*
 * Reads and writes the fixed records of a QMA archive: the header, the per-namespace span records
 * and the entries. Each reader names its fields in a RecordReader, so short input reports which
 * field failed. Each writer emits the same fields in the same order its reader reads them.
 */
#include "dat/archive/qma_format.h"

#include <algorithm>

#include "common/record_reader.h"

namespace mosaicor {

// The raw namespace bytes are converted only here, so an entry whose bytes do not form a valid
// namespace still reads and fails only when asked for its namespace.
DatResult<ResourceNamespace> QmaEntry::namespace_id() const {
  return ResourceNamespace::from_bytes(namespace_bytes);
}

ReadResult<QmaHeader> read_qma_header(ByteCursor& in) {
  RecordReader r(in, "QmaHeader");
  QmaHeader h;
  r.field("magic", h.magic, read_byte_array<4>);
  r.field("version", h.version);
  r.field("entry_count", h.entry_count);
  r.field("index_offset", h.index_offset);
  r.field("metadata_size", h.metadata_size);
  return r.finish(h);
}

ReadResult<QmaSpanRecord> read_qma_span(ByteCursor& in) {
  // The record name differs from the struct's, so error frames read QmaNamespaceIndexEntry.
  RecordReader r(in, "QmaNamespaceIndexEntry");
  QmaSpanRecord s;
  r.field("namespace", s.namespace_bytes, read_byte_array<ResourceNamespace::kSize>);
  r.field("start_index", s.start_index);
  r.field("entry_count", s.entry_count);
  return r.finish(s);
}

ReadResult<QmaEntry> read_qma_entry(ByteCursor& in) {
  RecordReader r(in, "QmaEntry");
  QmaEntry e;
  r.field("namespace", e.namespace_bytes, read_byte_array<ResourceNamespace::kSize>);
  r.field("file_id", e.file_id);
  r.field("type_id", e.type_id);
  r.field("offset", e.offset);
  r.field("size", e.size);
  r.field("comp_size", e.comp_size);
  r.field("flags", e.flags);
  r.field("storage_id", e.storage_id);
  r.field("reserved", e.reserved);
  return r.finish(e);
}

void write_qma_header(ByteWriter& out, const QmaHeader& header) {
  out.bytes(header.magic)
      .u32(header.version)
      .u32(header.entry_count)
      .u64(header.index_offset)
      .u32(header.metadata_size);
}

void write_qma_span(ByteWriter& out, const QmaSpanRecord& span) {
  out.bytes(span.namespace_bytes).u32(span.start_index).u32(span.entry_count);
}

void write_qma_span(ByteWriter& out, const QmaNamespaceIndexEntry& span) {
  // The in-memory span is turned into raw namespace bytes and written through the record overload,
  // so both overloads share one layout.
  write_qma_span(out, QmaSpanRecord{span.ns.bytes(), span.start_index, span.entry_count});
}

void write_qma_entry(ByteWriter& out, const QmaEntry& entry) {
  out.bytes(entry.namespace_bytes)
      .u32(entry.file_id)
      .u32(entry.type_id)
      .u64(entry.offset)
      .u32(entry.size)
      .u32(entry.comp_size)
      .u8(entry.flags)
      .u8(entry.storage_id)
      .u16(entry.reserved);
}

}  // namespace mosaicor
