# Lays out the frontend's current hand-written files the way the frontend
# build will emit them: index.html and content-hashed files under assets/.
# Used until apps/desktop/dist exists.
#
#   cmake -DWEB_DIR=<apps/desktop/web> -DOUT_DIR=<dir> -P stage_web_dist.cmake

file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR}/assets)
file(READ ${WEB_DIR}/index.html page)

foreach(kind css js)
  file(SHA256 ${WEB_DIR}/src/index.${kind} digest)
  string(SUBSTRING ${digest} 0 8 short)
  set(hashed assets/index-${short}.${kind})
  file(COPY_FILE ${WEB_DIR}/src/index.${kind} ${OUT_DIR}/${hashed})
  string(FIND "${page}" "/assets/index.${kind}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html must reference /assets/index.${kind}")
  endif()
  string(REPLACE "/assets/index.${kind}" "/${hashed}" page "${page}")
endforeach()

file(WRITE ${OUT_DIR}/index.html "${page}")
