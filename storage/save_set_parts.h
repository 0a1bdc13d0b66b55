// The part names of save sets: the file extension under which each member
// storage of a savable object is kept beside the whole-state file, and the
// formatter of the numbered names.
//
// Every part name of the library is listed here with its owner (registered
// tag and version) and the element size of its storage. No name between
// "ds09" and "ds13" is used; "ds19" and "ds35" exist only numbered. An object
// that embeds several savable objects whose part names would collide passes
// each a derived save name (its own name followed by "-0", "-1", "-2").
// Constants and a pure formatter, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace StatusSaver::PartNames {

inline constexpr wchar_t kWholeState[] = L"ds00";             // any object saved whole, element 1
inline constexpr wchar_t kTableRecords[] = L"ds01";           // "DataTable" 31: the record bytes, element 1
inline constexpr wchar_t kStorageNodes[] = L"ds02";           // "DataStorage" 19: node records
inline constexpr wchar_t kStorageCoincidentRuns[] = L"ds03";  // "DataStorage" 19: coincident runs, element 16
inline constexpr wchar_t kRasterCellRecords[] = L"ds04";      // "DataRasterStorage" 13: record of each cell, 8
inline constexpr wchar_t kRasterRecordCells[] = L"ds05";      // "DataRasterStorage" 13: cell of each record, 8
inline constexpr wchar_t kPolygonVertices[] = L"ds06";        // "DataTablePolygonsImpl" 4: vertices, 16
inline constexpr wchar_t kPolygonRingStarts[] = L"ds07";      // "DataTablePolygonsImpl" 4: ring starts, 8
inline constexpr wchar_t kPolygonStarts[] = L"ds08";          // "DataTablePolygonsImpl" 4: polygon starts, 8
inline constexpr wchar_t kRasterCells[] = L"ds09";            // "RasterStorage" 6: cell values, 4 or 1
inline constexpr wchar_t kBarrierRecords[] = L"ds13";         // "BarrierStorage" 2: barrier records, 28
inline constexpr wchar_t kBarrierIndex14[] = L"ds14";         // "BarrierStorage" 2: index storage, 8
inline constexpr wchar_t kBarrierRecords15[] = L"ds15";       // "BarrierStorage" 2: 16-byte records
inline constexpr wchar_t kBarrierIndex16[] = L"ds16";         // "BarrierStorage" 2: index storage, 8
inline constexpr wchar_t kBarrierRecords17[] = L"ds17";       // "BarrierStorage" 2: 16-byte records
inline constexpr wchar_t kDiffusion18[] = L"ds18";            // "DiffusionStorage" 8: 8-byte storage
inline constexpr wchar_t kDiffusion19Format[] = L"ds19-%i";   // "DiffusionStorage" 8: two 4-byte storages, i = 0, 1
inline constexpr wchar_t kDiffusion20[] = L"ds20";            // "DiffusionStorage" 8: 4-byte storage
inline constexpr wchar_t kDiffusion21[] = L"ds21";            // "DiffusionStorage" 8: 4-byte storage
inline constexpr wchar_t kSubsetIndexRecords[] = L"ds22";     // "DataStorageConstructSubregions" 4: 32
inline constexpr wchar_t kSubsetIndex23[] = L"ds23";          // "DataStorageConstructSubregions" 4: 8
inline constexpr wchar_t kSubsetIndex24[] = L"ds24";          // "DataStorageConstructSubregions" 4: 8
inline constexpr wchar_t kSubsetRecords[] = L"ds25";          // "DataStorageConstructSubregions" 4: 64
inline constexpr wchar_t kSubsetIndex26[] = L"ds26";          // "DataStorageConstructSubregions" 4: 8
inline constexpr wchar_t kSubsetIndex27[] = L"ds27";          // "DataStorageConstructSubregions" 4: 8
inline constexpr wchar_t kGeodesicNodes[] = L"ds28";          // "DataStorageGeodesic" 1: sphere-tree nodes, 144
inline constexpr wchar_t kGeodesicCoincidentRuns[] = L"ds29"; // "DataStorageGeodesic" 1: coincident runs, 16
inline constexpr wchar_t kGeodesicSubsetIndexRecords[] = L"ds30";  // "DataStorageGeodesicConstructSubregions" 4: 40
inline constexpr wchar_t kGeodesicSubsetIndex31[] = L"ds31";  // "DataStorageGeodesicConstructSubregions" 4: 8
inline constexpr wchar_t kGeodesicSubsetIndex32[] = L"ds32";  // "DataStorageGeodesicConstructSubregions" 4: 8
inline constexpr wchar_t kGeodesicSubsetRecords[] = L"ds33";  // "DataStorageGeodesicConstructSubregions" 4: 64
inline constexpr wchar_t kThreadFileIndex[] = L"ds34";        // "ThreadFileStorage" 1: index of the data files, 16
// "ThreadFileStorage" 1: each non-empty per-thread data file (element 1),
// numbered from 0 over the non-empty files only. The stored names read
// "ds35-<n>" (written "%I64u" where the format has that conversion).
inline constexpr wchar_t kThreadFileDataFormat[] = L"ds35-%llu";
inline constexpr wchar_t kGeodesicSubsetIndex36[] = L"ds36";  // "DataStorageGeodesicConstructSubregions" 4: 8
inline constexpr wchar_t kGeodesicSubsetIndex37[] = L"ds37";  // "DataStorageGeodesicConstructSubregions" 4: 8

// Suffixes of the derived save names of embedded objects.
inline constexpr wchar_t kDerivedName0[] = L"-0";
inline constexpr wchar_t kDerivedName1[] = L"-1";
inline constexpr wchar_t kDerivedName2[] = L"-2";

}  // namespace StatusSaver::PartNames

namespace share_ns {

inline constexpr size_t kWideName128 = 128;

// Formats into a buffer of exactly 128 wide characters (vswprintf): the
// number of characters written, or -1 (with an empty buffer) when the text
// does not fit or the format fails. Used for the numbered part names and
// other short wide names.
int FormatWideName128(wchar_t* buffer, const wchar_t* format, ...);

}  // namespace share_ns
