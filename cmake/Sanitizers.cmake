# SCRIBON_SANITIZE=address,undefined or thread, applied to every target.
if(SCRIBON_SANITIZE)
  add_compile_options(-fsanitize=${SCRIBON_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SCRIBON_SANITIZE})
endif()
