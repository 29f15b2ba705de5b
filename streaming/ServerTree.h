// The publisher's side of streaming: the files a package server serves so that installations can
// stream the game. Everything here runs on the publisher's machine (cpktool) and in tests.
//
// Served package: an ordinary package rewritten for ranged reads: the enciphered header at 0 and
// its MD5 at 128, the live records from 144 on (each with its name and trailer digest, in the
// order of the source package), then the table (every entry absent) and its MD5.
// Table bundle ("cpkTables.tb"): the header and table blocks of several served packages, from
// which an installation makes their local virtual copies in one download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/CPK.h"

namespace streaming {

struct ServedPackage {
  std::string localPath;         // "data\\system.cpk"
  uint32_t size = 0;             // the served file's length (= endOffset)
  uint32_t capacity = 0;
  uint32_t used = 0;
  std::vector<uint8_t> headerBlock;  // 144 bytes: enciphered virtual header and its MD5
  std::vector<uint8_t> tableBlock;   // used entries enciphered, then the MD5 of the whole table
};

// Rewrites the package at source into its served form at target. False with *error.
bool MakeServedPackage(const std::string& source, const std::string& target, const std::string& localPath,
                       ServedPackage* served, std::string* error);
// Writes the table bundle of the packages.
bool WriteTableBundle(const std::string& path, const std::vector<ServedPackage>& packages, std::string* error);

struct ServerTreeOptions {
  std::string version = "1";          // the streaming version prefix of package names
  std::string client = "client/client.cpk";  // where the client bundle goes (its folder gets the tables)
  std::string reslistDir;             // UTF-8 text lists (maplist.txt, <map>.txt); "" = made up
};

struct ServerTreeReport {
  std::vector<std::string> packages;  // served packages, relative to the output folder
  std::vector<std::string> bundled;   // packages in the table bundle
  std::vector<std::string> maps;      // map names in maplist order
  uint64_t bytes = 0;                 // bytes of served packages
};

// Prepares a package server's tree under outDir from the release tree: every package under
// data\ served under <version>\; the table bundle (all packages outside data\map) and its digest
// file, and the client bundle (a patch package of every file that is not a package) and its
// digest file, in the client bundle's folder; the resource lists inside the served system package.
bool PrepareServerTree(const std::string& releaseDir, const std::string& outDir, const ServerTreeOptions& options,
                       ServerTreeReport* report, std::string* error);

// UTF-16LE text with a byte-order mark and CR LF line ends from UTF-8 lines.
std::string ResourceListText(const std::vector<std::string>& lines);

}  // namespace streaming
