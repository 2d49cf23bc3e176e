// The converter program on its own: its arguments, its refusals, and the
// float WAVE file it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/wave_header.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Has to be an absolute path, because convert changes into the test's folder before it runs the
// program.
const std::string kConverter = std::string(QNM_BUILD_DIR) + "/quillbeck-audio-convert";

// The status starts at -1, which matches neither the 0 of a success nor the 1 that the failure
// cases expect.
struct ConverterRun {
  int status = -1;
  std::string errors;
};

// Runs the converter in folder with the arguments as given; collects its
// standard error (its standard output must stay empty).
ConverterRun convert(const std::string& folder, const std::vector<std::string>& arguments) {
  std::string line = "cd " + shellQuote(folder) + " && " + shellQuote(kConverter);
  for (const std::string& argument : arguments) line += " " + shellQuote(argument);
  ConverterRun run;
  // The order of the redirections matters: standard error first takes over the pipe that
  // runCommand reads, and only then does standard output go to the file. The other way round, both
  // would land in .stdout and errors would stay empty.
  run.errors = runCommand(line + " 2>&1 >" + shellQuote(folder + "/.stdout"), &run.status);
  EXPECT_EQ(readFile(folder + "/.stdout"), "");
  return run;
}

std::string opusSource() {
  return makeFixture("audio-opus.opus", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 -c:a libopus");
}

TEST(AudioConvert, TakesLeadingDashesInThePathsAsPaths) {
  TempDir dir;
  fs::copy_file(opusSource(), dir / "-in.opus");
  // Bare names, resolved through the cd in convert: with the full paths the arguments would begin
  // with the folder, not with a dash.
  ConverterRun run = convert(dir.path(), {"-in.opus", "-out.wav", "-f", "WAVE", "-d", "LEF32@48000", "-c", "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  const std::string written = readFile(dir / "-out.wav");
  // Stops the test here, since the unsigned subtraction below would wrap around for a shorter
  // file.
  ASSERT_GT(written.size(), kFloatWaveHeaderSize);
  const std::uint64_t dataSize = written.size() - kFloatWaveHeaderSize;
  // Built from the size actually written, so a header that still states another length fails the
  // comparison.
  const Bytes header = floatWaveHeader(dataSize);
  EXPECT_EQ(written.substr(0, kFloatWaveHeaderSize), std::string(header.begin(), header.end()));
  // Two seconds of 48000 frames, each of two 4-byte floats: 768000 bytes.
  EXPECT_EQ(dataSize, 2u * 48000 * 8);
  std::string probe = runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                 shellQuote(dir / "-out.wav"));
  EXPECT_EQ(probe, "pcm_f32le,48000,2\n");
}

TEST(AudioConvert, RefusesWhatItCannotDoWithADiagnostic) {
  // Some rows break two rules and so pin which one is reported: the row with -x also lacks -c, and
  // the one with -f twice also lacks -d, yet neither may end in the usage text.
  const struct {
    std::vector<std::string> options;
    std::string diagnostic;
  } cases[] = {
      {{"-f", "AIFF", "-d", "LEF32@48000", "-c", "2"}, "unsupported file format 'AIFF' (supported: WAVE)"},
      {{"-f", "WAVE", "-d", "LEI16@44100", "-c", "2"}, "unsupported data format 'LEI16@44100'"},
      {{"-f", "WAVE", "-d", "LEF32@48000", "-c", "1"}, "unsupported channel count '1'"},
      {{"-f", "WAVE", "-d", "LEF32@48000", "-x", "2"}, "unknown option '-x'"},
      {{"-f", "WAVE", "-f", "WAVE", "-c", "2"}, "option '-f' given twice"},
      {{"-f", "WAVE", "-d", "LEF32@48000"}, "usage: quillbeck-audio-convert SOURCE OUTPUT"},
      {{}, "usage: quillbeck-audio-convert SOURCE OUTPUT"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    std::vector<std::string> arguments{opusSource(), dir / "out.wav"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ConverterRun run = convert(dir.path(), arguments);
    EXPECT_NE(run.status, 0);
    // Looks for the diagnostic anywhere in the text, so what surrounds it is left open.
    EXPECT_NE(run.errors.find(c.diagnostic), std::string::npos) << run.errors;
    EXPECT_FALSE(pathExists(dir / "out.wav"));
  }
}

// The options are valid in each case, so the failure comes from the source or the output. Here the
// whole error text is compared, with its program name and final line feed.
TEST(AudioConvert, FailsWithoutTouchingAnExistingOutputOrWithoutSound) {
  TempDir dir;
  std::ofstream(dir / "taken.wav") << "keep me";
  const std::string silent = makeFixture("audio-silent.mp4", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p");
  const std::vector<std::string> format{"-f", "WAVE", "-d", "LEF32@48000", "-c", "2"};
  const struct {
    std::string source, output, diagnostic;
  } cases[] = {
      {opusSource(), dir / "taken.wav", "quillbeck-audio-convert: output already exists: " + dir / "taken.wav" + "\n"},
      {silent, dir / "none.wav", "quillbeck-audio-convert: no audio track in " + silent + "\n"},
      {dir / "missing.ogg", dir / "none.wav",
       "quillbeck-audio-convert: Cannot open " + dir / "missing.ogg" + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    std::vector<std::string> arguments{c.source, c.output};
    arguments.insert(arguments.end(), format.begin(), format.end());
    ConverterRun run = convert(dir.path(), arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, c.diagnostic);
  }
  // Checked after the loop, as two of the cases share none.wav and neither may create it.
  EXPECT_EQ(readFile(dir / "taken.wav"), "keep me");
  EXPECT_FALSE(pathExists(dir / "none.wav"));
}

} // namespace
