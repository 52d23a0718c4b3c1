// The file module's registration order.
#include "io/file_module.h"

#include "io/file_builtins.h"
#include "io/http_builtins.h"
#include "io/ini_file.h"
#include "io/json.h"
#include "io/zip.h"

void FileModule_RegisterBuiltins() {
  File_RegisterBuiltins();            // file_bin_* and file_text_*, tables cleared
  FileSystem_RegisterPathBuiltins();  // file_exists ... environment_get_variable
  Ini_RegisterBuiltins();
  Http_RegisterBuiltins();
  Json_RegisterBuiltins();
  Zip_RegisterBuiltins();
  FileSystem_RegisterLoadCsv();       // load_csv closes the module's table
}
