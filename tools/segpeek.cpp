// segpeek: prints the ISA sender, receiver and control number of an X12 file.
// A stand-alone operator tool: it reads the fixed-width ISA header at the start
// of the file and takes the three fields by fixed byte position.
#include <cstdio>
#include <memory>

#include "common/fd.h"
#include "formats/isa_layout.h"

namespace {

constexpr const char* kProgram = "segpeek";
constexpr const char* kRevision = "$Revision: 1.3 $";
constexpr const char* kWebAddress = "http://www.velmor.example";

// The ISA segment without its terminator.
constexpr size_t kIsaLength = velmor::kIsaLength;

struct IsaField {
  const char* format;
  int offset;
  int length;
};

constexpr IsaField kFields[] = {
    {"\t  ISA Sender ID =      [%.*s]\n", velmor::kIsaSenderOffset, velmor::kIsaIdLength},
    {"\t  ISA Receiver ID =    [%.*s]\n", velmor::kIsaReceiverOffset, velmor::kIsaIdLength},
    {"\t  ISA Control Number = [%.*s]\n", velmor::kIsaControlOffset, velmor::kIsaControlLength},
};

using velmor::FilePtr;

// Reads the ISA header into isa; returns 0 or the exit status of the failure
// after printing its message. An empty file gets status 1: its byte count (0)
// would report success to the shell.
int read_isa(const char* file_name, char (&isa)[kIsaLength]) {
  FilePtr file(std::fopen(file_name, "r"));
  if (!file) {
    std::fprintf(stderr, "%s: ERROR: Cannot open %s for reading\n", kProgram, file_name);
    return -1;
  }
  size_t got = std::fread(isa, 1, kIsaLength, file.get());
  if (got == kIsaLength) return 0;
  if (std::feof(file.get())) {
    std::fprintf(stderr,
                 "%s: ERROR: Cannot read past ISA in %s, returned errno %d (file/ISA could be "
                 "truncated)\n",
                 kProgram, file_name, static_cast<int>(got));
    return got == 0 ? 1 : static_cast<int>(got);
  }
  int indicator = std::ferror(file.get());
  std::fprintf(stderr, "%s: ERROR: Cannot read %s, returned errno %d\n", kProgram, file_name,
               indicator);
  return indicator != 0 ? indicator : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s EDI_filename\n", kProgram);
    return 1;
  }
  const char* file_name = argv[1];
  char isa[kIsaLength];
  if (int status = read_isa(file_name, isa); status != 0) return status;

  std::printf("%s, version %.*s\t\t(%s)\n", kProgram, 4, kRevision + 11, kWebAddress);
  std::printf("\tFile: %s\n", file_name);
  for (const IsaField& field : kFields) std::printf(field.format, field.length, isa + field.offset);
  std::printf("\n");
  return 0;
}
