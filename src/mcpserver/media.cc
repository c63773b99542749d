// Media over core: transcription and voice notes through core's upload
// ingest and speech, for the transcribe_media and speak tools.
#include "core/ingest.h"
#include "mcpserver/seams.h"

namespace orim::mcpserver {

namespace {

class coreMedia : public Media {
 public:
  explicit coreMedia(core::VoiceService* v) : c_(v) {}

  // The kind is left to core's sniffing, the agent flag holds the call to
  // the owner's daily media budget.
  Result<IngestResult> Ingest(const base::Context& ctx, const core::MediaFile& file,
                              const std::string& language) override {
    core::IngestOptions opt;
    opt.Language = language;
    opt.Agent = true;
    opt.Name = file.real;
    core::IngestOutcome out = c_->IngestFile(ctx, file.Path(), opt);
    if (out.err) return Fail(std::move(*out.err));
    IngestResult r;
    r.Code = out.in.Code.value_or("ok");
    r.Transcript = out.in.Transcript;
    r.Reason = out.in.Reason.value_or("");
    r.Language = out.in.Language.value_or("");
    r.Description = core::Describe(out.in);
    return r;
  }

  // Paid from the daily budget; a failed conversion keeps the MP3 and says
  // why.
  Result<std::pair<std::string, std::string>> SpeechNote(const base::Context& ctx, const std::string& text,
                                                         const std::string& dir, const std::string& voice) override {
    return c_->SpeechNote(ctx, text, dir, voice, true, true);
  }

 private:
  core::VoiceService* c_;
};

}  // namespace

std::shared_ptr<Media> CoreMedia(core::VoiceService* v) { return std::make_shared<coreMedia>(v); }

}  // namespace orim::mcpserver
