# cmake -DFILES="a;b" -P checksums.cmake: writes a.sha1, a.md5, ... beside each
# file, the checksums a Maven repository keeps for every file it serves.
foreach(f IN LISTS FILES)
  file(SHA1 ${f} sha1)
  file(MD5 ${f} md5)
  file(WRITE ${f}.sha1 "${sha1}")
  file(WRITE ${f}.md5 "${md5}")
endforeach()
