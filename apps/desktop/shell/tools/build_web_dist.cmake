# Builds the frontend (apps/desktop/web) into apps/desktop/dist with its own
# pinned tools. The packages come from scripts/setup.sh (npm ci).
#
#   cmake -DWEB_DIR=<apps/desktop/web> -DNPM=<npm> -P build_web_dist.cmake

if(NOT NPM)
  message(FATAL_ERROR "npm is needed to build the frontend: run scripts/setup.sh.")
endif()
if(NOT EXISTS ${WEB_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR "The frontend's packages are not installed: run scripts/setup.sh "
                      "(or npm ci in apps/desktop/web).")
endif()
execute_process(
  COMMAND ${NPM} run --silent build -- --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The frontend build failed (${result}).")
endif()
