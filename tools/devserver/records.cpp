/*
 * Ties the members of the stored and shown types to their JSON keys. Each table is a
 * function-local static, built on the first call and returned by reference afterwards, with
 * thread-safe initialisation by the language. DataFile's table is the root of the stored document
 * and reaches the code, computer and listing records through its members; ComputerView's table
 * stands outside that tree.
 */
#include "devserver/records.hpp"

namespace stv::dev {

using json::field;
using json::Omit;

// These keys are the format of data files already on disk, so renaming one cuts the link to values
// saved under the old key.
const json::Fields<CodeRecord>& CodeRecord::jsonFields() {
  static const json::Fields<CodeRecord> f{
      field("code", &CodeRecord::Code),
      field("name", &CodeRecord::Name),
      field("created_at", &CodeRecord::CreatedAt),
      field("used_by", &CodeRecord::UsedBy),
      field("used_at", &CodeRecord::UsedAt),
  };
  return f;
}

// A request still waiting for its answer has no Result, and its "result" key is then left out.
const json::Fields<ListingRecord>& ListingRecord::jsonFields() {
  static const json::Fields<ListingRecord> f{
      field("req_id", &ListingRecord::ReqID),
      field("path", &ListingRecord::Path),
      field("asked_at", &ListingRecord::AskedAt),
      field("result", &ListingRecord::Result, Omit::WhenEmpty),
  };
  return f;
}

// Queued commands, listings and the blocked and removed marks are part of the stored record, so
// they outlast a restart. The table includes secret_hash, which ComputerView's table leaves out.
const json::Fields<ComputerRecord>& ComputerRecord::jsonFields() {
  static const json::Fields<ComputerRecord> f{
      field("id", &ComputerRecord::ID),
      field("secret_hash", &ComputerRecord::SecretHash),
      field("name", &ComputerRecord::Name),
      field("enrolled_at", &ComputerRecord::EnrolledAt),
      field("last_seen", &ComputerRecord::LastSeen),
      field("state", &ComputerRecord::State),
      field("config", &ComputerRecord::Config),
      field("config_rev", &ComputerRecord::ConfigRev),
      field("place", &ComputerRecord::Place),
      field("folder_volumes", &ComputerRecord::FolderVolumes),
      field("blocked", &ComputerRecord::Blocked),
      field("blocked_text", &ComputerRecord::BlockedText),
      field("removed", &ComputerRecord::Removed),
      field("queue", &ComputerRecord::Queue),
      field("listings", &ComputerRecord::Listings),
      field("jobs", &ComputerRecord::Jobs),
  };
  return f;
}

// An empty URL is left out of the JSON.
const json::Fields<UpdateOffer>& UpdateOffer::jsonFields() {
  static const json::Fields<UpdateOffer> f{field("version", &UpdateOffer::Version),
                                           field("sha256", &UpdateOffer::SHA256),
                                           field("url", &UpdateOffer::URL, json::Omit::WhenEmpty)};
  return f;
}

// A new kind of lasting state needs a key here or inside one of these three; otherwise it is gone
// after a restart.
const json::Fields<DataFile>& DataFile::jsonFields() {
  static const json::Fields<DataFile> f{
      field("codes", &DataFile::Codes),
      field("computers", &DataFile::Computers),
      field("update", &DataFile::Update),
  };
  return f;
}

// Carries online and prefix, which the stored record has no fields for, and a count in
// queued_commands in place of the commands themselves.
const json::Fields<ComputerView>& ComputerView::jsonFields() {
  static const json::Fields<ComputerView> f{
      field("id", &ComputerView::ID),
      field("name", &ComputerView::Name),
      field("enrolled_at", &ComputerView::EnrolledAt),
      field("last_seen", &ComputerView::LastSeen),
      field("online", &ComputerView::Online),
      field("config_rev", &ComputerView::ConfigRev),
      field("config", &ComputerView::Config),
      field("place", &ComputerView::Place),
      field("prefix", &ComputerView::Prefix),
      field("folder_volumes", &ComputerView::FolderVolumes),
      field("blocked", &ComputerView::Blocked),
      field("blocked_text", &ComputerView::BlockedText),
      field("queued_commands", &ComputerView::QueuedCommands),
      field("state", &ComputerView::State),
      field("last_jobs", &ComputerView::LastJobs),
  };
  return f;
}

}  // namespace stv::dev
