/*
 * Declares the upload and stored-attachment types and ties each to its JSON shape through
 * json::Record field lists and one json::Union. An AttachmentUpload is a single object whose kind
 * field picks File or Directory, with the tags listed in the variant's order. A Directory nests
 * AttachmentUploadEntry records, and the reply is a StoredAttachment.
 */
#pragma once
// What an app uploads as an attachment (a file's bytes or a folder's files, as Base64
// text) and what the daemon answers after storing one.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"

namespace orvo {

struct AttachmentUploadEntry {
  std::filesystem::path relative_path;  // checked by the store, not by the reader
  std::string data_base64;              // decoded by the store
};

namespace attachment_upload {
struct File {
  std::string data_base64;
};
struct Directory {
  std::vector<AttachmentUploadEntry> entries;
};
}  // namespace attachment_upload

struct AttachmentUpload {
  std::variant<attachment_upload::File, attachment_upload::Directory> value;
};

struct StoredAttachment {
  std::string reference;  // "orvo-attachment:" and the UUID
  std::filesystem::path path;
  std::string name;
  bool is_dir = false;
  // Defaulted equality compares all four fields.
  friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<AttachmentUploadEntry> {
  static constexpr std::string_view name = "AttachmentUploadEntry";
  // Keys are camelCase: relativePath and dataBase64.
  static constexpr auto fields = std::tuple{required("relativePath", &AttachmentUploadEntry::relative_path),
                                            required("dataBase64", &AttachmentUploadEntry::data_base64)};
};

template <>
struct Record<attachment_upload::File> {
  static constexpr std::string_view name = "variant AttachmentUpload::File";
  // This key is spelled data_base64, unlike an entry's dataBase64, so a single file and a folder
  // entry carry their bytes under different names.
  static constexpr auto fields = std::tuple{required("data_base64", &attachment_upload::File::data_base64)};
};

template <>
struct Record<attachment_upload::Directory> {
  static constexpr std::string_view name = "variant AttachmentUpload::Directory";
  static constexpr auto fields = std::tuple{required("entries", &attachment_upload::Directory::entries)};
};

template <>
struct Union<AttachmentUpload> {
  static constexpr std::string_view name = "AttachmentUpload";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> tags = {"file", "directory"};
  static constexpr bool numeric_tags = true;
  // Both overloads hand the union machinery the variant itself, one for reading and one for
  // writing.
  static auto& get(AttachmentUpload& u) { return u.value; }
  static const auto& get(const AttachmentUpload& u) { return u.value; }
};

template <>
struct Record<StoredAttachment> {
  static constexpr std::string_view name = "StoredAttachment";
  // is_dir travels as isDir.
  static constexpr auto fields = std::tuple{
      required("reference", &StoredAttachment::reference), required("path", &StoredAttachment::path),
      required("name", &StoredAttachment::name), required("isDir", &StoredAttachment::is_dir)};
};

}  // namespace orvo::json
