# Turns every file of the folder DIR into the C++ source OUT: the table
# web::kAppFiles of {name, bytes, size} and its length web::kAppFileCount.
file(GLOB files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(rows "")
set(n 0)
foreach(name ${files})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  # The extra 0 keeps an empty file's array legal; the size leaves it out.
  string(APPEND arrays "const unsigned char kFile${n}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${name}\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the web app's folder at build time; do not edit.\n#include \"web/app.h\"\n"
     "namespace web {\nnamespace {\n${arrays}}  // namespace\n"
     "extern const EmbeddedFile kAppFiles[] = {\n${rows}};\nextern const std::size_t kAppFileCount = ${n};\n"
     "}  // namespace web\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
