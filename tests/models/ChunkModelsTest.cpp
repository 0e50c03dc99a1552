// The chunk engine's result models.
#include <gtest/gtest.h>

#include "Model/ChunkDownloadModel.h"
#include "Model/ChunkFetchSizeModel.h"
#include "Model/ChunkFetchVersionModel.h"
#include "Model/ChunkPreprocessModel.h"

namespace {

// A progress text shaped like the engine's.
const char* const kProgress = R"({"completed":false,"action":"Download","status":"Progressing","error_msg":"",
  "error_code":0,"build_id":"b-77","local_version":"1.0.0","server_version":"1.1.0",
  "current_successful_chunk_num":120,"total_to_preprocess_chunk_num":30,"total_to_process_chunk_num":400,
  "total_chunk_num":500,"bandwidth_byte":3000000000,"current_download_byte":"6442450944","total_download_byte":8589934592,
  "depot_list":[{"depot_guid":"d1","status":"Progressing","error_code":0,"file_info":{"n":1},"chunk_info":{"c":2}},
                {"depot_guid":"d2","status":"Failed","error_code":12}],
  "depot_manifest_list":[{"depot_guid":"m1","status":"Success","error_code":"3","file_info":{"x":1}}]})";

// Words match exactly: another letter case or a trailing space gives -1, as does an empty text.
// The numbers are compared as plain ints in the tests below, such as 4 for "Progressing".
TEST(ChunkModels, StatusWords) {
  struct Case { const char* word; int value; };
  for (const Case& c : {Case{"Pending", 0}, Case{"Start", 1}, Case{"Prepared", 2}, Case{"PreProcessing", 3},
                        Case{"Progressing", 4}, Case{"Cancelling", 5}, Case{"Cancelled", 6}, Case{"Success", 7},
                        Case{"Failed", 8}, Case{"Duplicated", 9}, Case{"progressing", -1}, Case{"", -1},
                        Case{"Progressing ", -1}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ChunkStatusFromText(c.word), c.value);
  }
  // A model that has parsed nothing reports the same -1 as an unknown word.
  EXPECT_EQ(ChunkActionModel().GetStatus(), -1);
}

TEST(ChunkModels, ProgressTextWithDepots) {
  ChunkDownloadModel m;
  m.InitDataByJson(kProgress);
  EXPECT_EQ(m.GetStatus(), 4);
  EXPECT_EQ(m.action, QString("Download"));
  EXPECT_EQ(m.GetBuildId(), QString("b-77"));
  EXPECT_EQ(m.current_successful_chunk_num, 120);
  EXPECT_EQ(m.total_to_preprocess_chunk_num, 30);
  EXPECT_EQ(m.total_to_process_chunk_num, 400);
  EXPECT_EQ(m.total_chunk_num, 500);
  // 3000000000 does not fit a signed 32-bit int, so a narrower field would show here.
  EXPECT_EQ(m.bandwidth_byte, 3000000000LL);
  // This count arrives as text and the next one as a number; both forms must be read in 64 bits.
  EXPECT_EQ(m.current_download_byte, 6442450944LL);
  EXPECT_EQ(m.total_download_byte, 8589934592LL);

  const ChunkDepotList depots = m.GetDepotList();
  ASSERT_EQ(depots.depots.size(), 2);
  // Nested objects are kept as compact JSON text, and an absent one reads as "{}", as the second
  // depot shows.
  EXPECT_EQ(depots.depots[0].file_info, QString(R"({"n":1})"));
  EXPECT_EQ(depots.depots[0].chunk_info, QString(R"({"c":2})"));
  EXPECT_EQ(depots.depots[0].GetErrorCode(), 0);
  EXPECT_EQ(depots.depots[1].chunk_info, QString("{}"));
  EXPECT_EQ(depots.depots[1].GetStatus(), 8);
  // The getter maps the code: 12 comes out as 9012, while the first depot's 0 stays 0.
  EXPECT_EQ(depots.depots[1].GetErrorCode(), 9012);

  const ChunkManifestList manifests = m.GetManifestList();
  ASSERT_EQ(manifests.depots.size(), 1);
  EXPECT_EQ(manifests.depots[0].depot_guid, QString("m1"));
  // The text has a file_info for this entry, but the manifest list does not take it over.
  EXPECT_TRUE(manifests.depots[0].file_info.isEmpty());
  EXPECT_EQ(manifests.depots[0].error_code, 0) << "a text is not a number";
  // Comparison is false even for one and the same object, so a search by == never finds a model.
  EXPECT_FALSE(m == m);
}

TEST(ChunkModels, LaterTextsKeepDepotsAndVersionsTheyLeaveOut) {
  ChunkDownloadModel m;
  m.InitDataByJson(kProgress);
  // An empty depot list, an absent manifest list and an empty or absent version leave the earlier
  // values in place. Plain counters are not kept: total_chunk_num falls back to 0.
  m.InitDataByJson(R"({"status":"Success","depot_list":[],"local_version":""})");
  EXPECT_EQ(m.GetStatus(), 7);
  EXPECT_EQ(m.GetDepotList().depots.size(), 2);
  EXPECT_EQ(m.GetManifestList().depots.size(), 1);
  EXPECT_EQ(m.local_version, QString("1.0.0"));
  EXPECT_EQ(m.server_version, QString("1.1.0"));
  EXPECT_EQ(m.total_chunk_num, 0);

  // A list with entries replaces the old one as a whole; the two earlier depots are not merged
  // with d9.
  m.InitDataByJson(R"({"depot_list":[{"depot_guid":"d9"}]})");
  ASSERT_EQ(m.GetDepotList().depots.size(), 1);
  EXPECT_EQ(m.GetDepotList().depots[0].depot_guid, QString("d9"));

  m.InitDataByJson("not json");
  EXPECT_EQ(m.GetDepotList().depots.size(), 1);

  // The version model behaves the other way round: versions that the second text leaves out are
  // cleared.
  ChunkFetchVersionModel v;
  v.InitDataByJson(kProgress);
  v.InitDataByJson(R"({"status":"Success","pre_download":true})");
  EXPECT_TRUE(v.local_version.isEmpty());
  EXPECT_TRUE(v.server_version.isEmpty());
  EXPECT_TRUE(v.pre_download);
}

TEST(ChunkModels, FreshModelsFromArraysAndOtherResults) {
  ChunkDownloadModel fresh;
  // The top level must be an object. The array is not searched for one, so the model stays as if
  // nothing had been parsed.
  fresh.InitDataByJson(R"([{"status":"Progressing","total_chunk_num":5}])");
  EXPECT_EQ(fresh.GetStatus(), -1);
  EXPECT_EQ(fresh.total_chunk_num, 0);
  EXPECT_TRUE(fresh.action.isEmpty() && fresh.local_version.isEmpty());

  ChunkFetchSizeModel size;
  // The first number is the largest unsigned 64-bit value, sent as text because a JSON number held
  // as a double would lose its last digits. The negative size becomes 0 instead of wrapping round
  // to a huge one.
  size.InitDataByJson(R"({"status":"Success","total_download_byte":"18446744073709551615","total_uncompressed_byte":-5})");
  EXPECT_EQ(size.total_download_byte, 18446744073709551615ull);
  EXPECT_EQ(size.total_uncompressed_byte, 0u);

  ChunkPreprocessModel pre;
  pre.InitDataByJson(R"({"status":"PreProcessing","current_successful_file_num":3,"total_to_process_chunk_num":4,
      "total_chunk_num":5,"error_code":7,"depot_list":[{"depot_guid":"p"}]})");
  EXPECT_EQ(pre.GetStatus(), 3);
  EXPECT_EQ(pre.current_successful_file_num, 3);
  EXPECT_EQ(pre.total_to_process_chunk_num, 4);
  EXPECT_EQ(pre.total_chunk_num, 5);
  // The field holds the code as sent, without the mapping that a depot's GetErrorCode applies.
  EXPECT_EQ(pre.error_code, 7);
  EXPECT_EQ(pre.depotList.depots.size(), 1);
}

}  // namespace
