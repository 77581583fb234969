# The typefaces the window is designed for, named once: the window loads these
# files (window_fonts.cpp gets them as KX_WINDOW_FONT_FILES) and the Debian
# package depends on the package that owns them (packaging/package.cmake).
set(KX_WINDOW_FONT_DIR /usr/share/wine/fonts)
set(KX_WINDOW_FONT_NAMES tahoma.ttf tahomabd.ttf small_fonts.ttf)  # Tahoma, bold, Small Fonts
list(TRANSFORM KX_WINDOW_FONT_NAMES PREPEND "${KX_WINDOW_FONT_DIR}/" OUTPUT_VARIABLE KX_WINDOW_FONTS)
