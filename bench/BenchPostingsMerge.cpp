// bench_postingsmerge: the time of merging the term dictionaries and postings of several
// segments into one, by the library's merge (an optimize of every segment at once) and by
// SegmentPostingsMerge, on the same input; printed as one JSON line, with whether the four
// files came out identical.
//
//   bench_postingsmerge --dir DIR [--documents 20000] [--words 2000] [--segments 8]
//       Writes into DIR/input an index of `documents` documents (an id kept whole and contents
//       of `words` words drawn from a vocabulary of 200,000 in Zipf's proportions, analysed by
//       the server's analyser) in `segments` segments, then merges it both ways (DIR/library,
//       DIR/ours). The documents store nothing else, so the library's time is its postings
//       merge but for a few bytes of norms and stored ids. DIR is emptied first, unless
//       --reuse 1 is given and DIR/input holds an index (its own sizes then, not the options').
//       --only ours|library runs one of the two merges (for a profile of it).

#include "index/CommitFiles.h"
#include "index/SegmentMergeInputs.h"
#include "index/SegmentPostingsMerge.h"
#include "index/VeltaroAnalyzer.h"

#include <CLucene.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lucene::document::Document;
using lucene::document::Field;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::wstring word(int number) {
    std::wstring text;
    do {
        text += static_cast<wchar_t>(L'a' + number % 26);
        number /= 26;
    } while (number > 0);
    return text;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const std::string& folder, int documents, int words, int segments) {
    constexpr int kVocabulary = 200000;
    std::vector<double> weights(kVocabulary);
    for (int rank = 0; rank < kVocabulary; ++rank) {
        weights[static_cast<std::size_t>(rank)] = 1.0 / (rank + 1);
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::mt19937 random(20261221);
    std::vector<std::wstring> vocabulary;
    for (int rank = 0; rank < kVocabulary; ++rank) {
        vocabulary.push_back(L"w" + word(rank));
    }

    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.c_str());
    veltaro::VeltaroAnalyzer analyzer;
    {
        lucene::index::IndexWriter writer(directory, true, &analyzer, true);
        writer.setMaxFieldLength(10000);
        writer.setUseCompoundFile(false);
        writer.setMergeFactor(1 << 24);  // never merge while writing
        writer.setRAMBufferSizeMB(1024);
        writer.setMaxBufferedDocs((documents + segments - 1) / segments);
        std::wstring text;
        for (int n = 0; n < documents; ++n) {
            text.clear();
            for (int w = 0; w < words; ++w) {
                text += vocabulary[static_cast<std::size_t>(pick(random))];
                text += L' ';
            }
            Document document;
            const std::wstring id = std::to_wstring(n);
            document.add(*_CLNEW Field(L"id", id.c_str(),
                                       static_cast<int>(Field::STORE_YES) | Field::INDEX_UNTOKENIZED));
            document.add(*_CLNEW Field(L"contents", text.c_str(),
                                       static_cast<int>(Field::STORE_NO) | Field::INDEX_TOKENIZED));
            writer.addDocument(&document);
        }
        writer.close();
    }
    _CLDECDELETE(directory);
}

double libraryMerge(const std::string& folder, std::string& merged) {
    const auto start = Clock::now();
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.c_str());
    veltaro::VeltaroAnalyzer analyzer;
    {
        lucene::index::IndexWriter writer(directory, false, &analyzer, false);
        writer.setUseCompoundFile(false);
        writer.setMergeFactor(1 << 24);  // every segment at once
        writer.optimize();
        writer.close();
    }
    _CLDECDELETE(directory);
    const double seconds = since(start);
    merged = veltaro::CommitFiles::read(folder, veltaro::CommitFiles::newestGeneration(folder))
                 .segments.at(0)
                 .name;
    return seconds;
}

int run(int argc, char** argv) {
    std::string dir;
    int documents = 20000;
    int words = 2000;
    int segments = 8;
    bool reuse = false;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--dir") {
            dir = value;
        } else if (option == "--documents") {
            documents = std::stoi(value);
        } else if (option == "--words") {
            words = std::stoi(value);
        } else if (option == "--reuse") {
            reuse = value == "1";
        } else if (option == "--only") {
            only = value;
        } else if (option == "--segments") {
            segments = std::stoi(value);
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    if (dir.empty()) {
        std::cerr << "usage: bench_postingsmerge --dir DIR [--documents N] [--words W] [--segments S]\n";
        return 2;
    }
    const std::string input = dir + "/input";
    const std::string library = dir + "/library";
    const std::string ours = dir + "/ours";
    double writing = 0;
    reuse = reuse && fs::exists(input) && veltaro::CommitFiles::newestGeneration(input) >= 0;
    if (!reuse) {
        fs::remove_all(dir);
        fs::create_directories(input);
        const auto start = Clock::now();
        write(input, documents, words, segments);
        writing = since(start);
    }
    fs::remove_all(library);
    fs::remove_all(ours);
    fs::create_directories(ours);
    fs::copy(input, library);

    const auto merging =
        veltaro::SegmentMergeInputs::of(input, veltaro::CommitFiles::newestGeneration(input));
    const auto& inputs = merging.inputs();
    documents = merging.documents();
    double oursSeconds = 0;
    if (only != "library") {
        const auto start = Clock::now();
        veltaro::SegmentPostingsMerge::merge(inputs, merging.fieldNames(), documents, ours, "_m");
        oursSeconds = since(start);
    }
    std::string merged;
    double librarySeconds = 0;
    if (only != "ours") {
        librarySeconds = libraryMerge(library, merged);
    }
    if (!only.empty()) {
        std::printf("{\"library_merge_s\": %.3f, \"our_postings_merge_s\": %.3f}\n", librarySeconds,
                    oursSeconds);
        return 0;
    }

    bool identical = true;
    std::uintmax_t bytes = 0;
    for (const char* extension : {".tis", ".tii", ".frq", ".prx"}) {
        identical = identical && contents(fs::path(library) / (merged + extension)) ==
                                     contents(fs::path(ours) / (std::string("_m") + extension));
        bytes += fs::file_size(fs::path(ours) / (std::string("_m") + extension));
    }
    std::printf(
        "{\"documents\": %d, \"words\": %d, \"reused\": %s, \"segments\": %zu, \"write_s\": %.2f, "
        "\"postings_mb\": %.1f, "
        "\"library_merge_s\": %.3f, \"our_postings_merge_s\": %.3f, \"speedup\": %.2f, \"identical\": %s}\n",
        documents, words, reuse ? "true" : "false", inputs.size(), writing,
        static_cast<double>(bytes) / (1 << 20), librarySeconds, oursSeconds, librarySeconds / oursSeconds,
        identical ? "true" : "false");
    return identical ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    } catch (CLuceneError& e) {
        std::cerr << e.what() << "\n";
    }
    return 1;
}
