#include "index/VeltaroAnalyzer.h"

#include <CLucene/analysis/standard/StandardFilter.h>
#include <CLucene/analysis/standard/StandardTokenizer.h>
#include <CLucene/snowball/SnowballFilter.h>

#include "index/CachedStemFilter.h"

namespace veltaro {

namespace {

using lucene::analysis::LowerCaseFilter;
using lucene::analysis::StopFilter;
using lucene::analysis::TokenStream;
using lucene::analysis::snowball::SnowballFilter;
using lucene::analysis::standard::StandardFilter;
using lucene::analysis::standard::StandardTokenizer;
using lucene::util::BufferedReader;
using lucene::util::FilteredBufferedReader;
using lucene::util::Reader;

// Null-terminated, as StopFilter::fillStopTable expects.
const TCHAR* const kStopWords[] = {_T("a"),    _T("an"),    _T("and"),  _T("are"),   _T("as"),    _T("at"),
                                   _T("be"),   _T("but"),   _T("by"),   _T("for"),   _T("if"),    _T("in"),
                                   _T("into"), _T("is"),    _T("it"),   _T("no"),    _T("not"),   _T("of"),
                                   _T("on"),   _T("or"),    _T("s"),    _T("such"),  _T("t"),     _T("that"),
                                   _T("the"),  _T("their"), _T("then"), _T("there"), _T("these"), _T("they"),
                                   _T("this"), _T("to"),    _T("was"),  _T("will"),  _T("with"),  nullptr};

// The filters after the tokenizer, each owning the stream below it. The writer's chain
// (`cachedStems`) keeps the stems it made on its thread; both chains give the same tokens.
TokenStream* filterChain(TokenStream* tokenizer, lucene::analysis::CLTCSetList* stopSet, bool cachedStems) {
    TokenStream* stream = _CLNEW StandardFilter(tokenizer, true);
    stream = _CLNEW LowerCaseFilter(stream, true);
    stream = _CLNEW StopFilter(stream, true, stopSet, false);
    if (cachedStems) {
        return _CLNEW CachedStemFilter(stream, true);
    }
    return _CLNEW SnowballFilter(stream, _T("porter"), true);
}

}  // namespace

// The chain kept per thread for reusableTokenStream. The base analyzer deletes it when the
// analyzer goes; it owns the filters (and through them the tokenizer) and the buffering
// wrapper made for a reader that does not buffer itself.
class VeltaroAnalyzer::SavedStreams : public TokenStream {
  public:
    SavedStreams(lucene::analysis::CLTCSetList* stopSet, Reader* reader) {
        tokenizer = _CLNEW StandardTokenizer(buffered(reader), false);
        filtered = filterChain(tokenizer, stopSet, true);
    }
    ~SavedStreams() override { _CLDELETE(filtered); }

    void reuse(Reader* reader) { tokenizer->reset(buffered(reader)); }

    lucene::analysis::Token* next(lucene::analysis::Token*) override { return nullptr; }
    void close() override {}

    StandardTokenizer* tokenizer = nullptr;
    TokenStream* filtered = nullptr;

  private:
    BufferedReader* buffered(Reader* reader) {
        if (BufferedReader* direct = reader->__asBufferedReader()) {
            return direct;
        }
        wrapper_ = std::make_unique<FilteredBufferedReader>(reader, false);
        return wrapper_.get();
    }

    std::unique_ptr<FilteredBufferedReader> wrapper_;
};

// fillStopTable copies the words, so the set owns (and frees) its entries.
VeltaroAnalyzer::VeltaroAnalyzer() : stopSet_(std::make_unique<lucene::analysis::CLTCSetList>(true)) {
    StopFilter::fillStopTable(stopSet_.get(), const_cast<const TCHAR**>(kStopWords));
}

VeltaroAnalyzer::~VeltaroAnalyzer() = default;

const TCHAR* const* VeltaroAnalyzer::stopWords() {
    return kStopWords;
}

TokenStream* VeltaroAnalyzer::tokenStream(const TCHAR*, Reader* reader) {
    StandardTokenizer* tokenizer;
    if (BufferedReader* direct = reader->__asBufferedReader()) {
        tokenizer = _CLNEW StandardTokenizer(direct, false);
    } else {
        tokenizer = _CLNEW StandardTokenizer(_CLNEW FilteredBufferedReader(reader, false), true);
    }
    return filterChain(tokenizer, stopSet_.get(), false);
}

TokenStream* VeltaroAnalyzer::reusableTokenStream(const TCHAR*, Reader* reader) {
    auto* streams = static_cast<SavedStreams*>(getPreviousTokenStream());
    if (streams == nullptr) {
        streams = _CLNEW SavedStreams(stopSet_.get(), reader);
        setPreviousTokenStream(streams);
    } else {
        streams->reuse(reader);
    }
    return streams->filtered;
}

}  // namespace veltaro
