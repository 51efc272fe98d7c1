#ifndef MOSAICOR_DAT_ARCHIVE_QMA_WRITER_H_
#define MOSAICOR_DAT_ARCHIVE_QMA_WRITER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/file_io.h"
#include "dat/archive/qma_format.h"
#include "dat/dat_error.h"
#include "dat/resource.h"

struct ZSTD_CCtx_s;

namespace mosaicor {

// Writes a QMA archive in one pass. Each entry's stored bytes go to the file
// as soon as it is added; only the index records stay in memory until
// `finish` sorts them and writes the metadata block, the index and the real
// header. Until then the file carries a placeholder header that readers
// refuse, so an unfinished archive is never mistaken for a whole one.
class QmaStreamWriter {
 public:
  static DatResult<QmaStreamWriter> create(const std::string& path);
  // The same on a file already open for writing, at its start.
  static DatResult<QmaStreamWriter> create(UniqueFd fd);

  QmaStreamWriter(QmaStreamWriter&&) noexcept;
  QmaStreamWriter& operator=(QmaStreamWriter&&) noexcept;
  ~QmaStreamWriter();

  DatResult<void> add(std::string_view label, uint32_t file_id, uint32_t type_id, Bytes data);

  // `add`, optionally marking the entry to be passed over when a whole
  // archive is enumerated.
  DatResult<void> write_entry(std::string_view label, uint32_t file_id, uint32_t type_id,
                              Bytes data, bool skip_enumeration);

  // Consumes the writer; the file is closed whatever the outcome.
  DatResult<void> finish() &&;

 private:
  struct CCtxDeleter {
    void operator()(ZSTD_CCtx_s* cctx) const;
  };

  explicit QmaStreamWriter(UniqueFd fd);

  // The zstd frame of `data` when it is strictly shorter than `data`.
  std::optional<Bytes> compress(std::string_view label, uint32_t file_id, const Bytes& data);

  UniqueFd fd_;
  std::vector<QmaEntry> pending_;
  std::unordered_set<ResourceKey, ResourceKeyHash> added_;
  std::unique_ptr<ZSTD_CCtx_s, CCtxDeleter> cctx_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_ARCHIVE_QMA_WRITER_H_
