# Writes a C++ source that defines the built-in root certificate bundle.
# Run in script mode: cmake -DINPUT=bundle.pem -DOUTPUT=out.cpp -P embed_pem.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter")
endif()
string(LENGTH "${pem}" length)
if(length LESS 1000)
  message(FATAL_ERROR "${INPUT} is too small to be a root certificate bundle")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include \"trust/root_certificates.h\"\n\n"
  "namespace tallyglass::trust {\n"
  "namespace {\n"
  "constexpr char kBundle[] = R\"pem(${pem})pem\";\n"
  "}  // namespace\n\n"
  "std::string_view builtin_root_certificates() { return {kBundle, sizeof(kBundle) - 1}; }\n\n"
  "}  // namespace tallyglass::trust\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
