; kavrel-client's part of an electron-builder NSIS installer (nsis.include,
; with createDesktopShortcut, createStartMenuShortcut and runAfterFinish set
; to false): every shortcut, and the start at the end of an interactive
; install, goes through kavrel-client, which checks Kavrel and gives it its
; launch token. A shortcut to Kavrel's executable starts an app that can
; read nothing.

!macro kavrelShortcut LINK
  SetOutPath "$INSTDIR" ; the shortcut's start-in folder: the paths are relative to it
  CreateShortCut "${LINK}" "$INSTDIR\kavrel-client.exe" \
    "-method verify-kavrel -key keys -asar resources\app.asar -bin $\"${APP_EXECUTABLE_FILENAME}$\" -next update" \
    "$INSTDIR\${APP_EXECUTABLE_FILENAME}" 0 SW_SHOWMINIMIZED
!macroend

!macro customInstall
  ; The pending-update folder. A pair an older release left there is not
  ; newer, so no launch installs it; it only takes disk space. The manifest
  ; goes first, so that nothing installs from a half-removed pair.
  CreateDirectory "$INSTDIR\update"
  Delete "$INSTDIR\update\asar.key"
  Delete "$INSTDIR\update\app.asar"

  !insertmacro kavrelShortcut "$SMPROGRAMS\${SHORTCUT_NAME}.lnk"
  !insertmacro kavrelShortcut "$DESKTOP\${SHORTCUT_NAME}.lnk"

  ; A start that electron-builder makes itself (an updater's "run after
  ; install") adds arguments of its own, which kavrel-client would refuse:
  ; it starts the executable, and the app sends that start through the
  ; client (relaunch(), clients/node/README.md).
  StrCpy $launchLink "$INSTDIR\${APP_EXECUTABLE_FILENAME}"
  ${ifNot} ${Silent}
    ${StdUtils.ExecShellAsUser} $0 "$SMPROGRAMS\${SHORTCUT_NAME}.lnk" "open" ""
  ${endIf}
!macroend

!macro customUnInstall
  ; An update runs the old uninstaller first; the shortcuts stay for it.
  ${ifNot} ${isUpdated}
    Delete "$SMPROGRAMS\${SHORTCUT_NAME}.lnk"
    Delete "$DESKTOP\${SHORTCUT_NAME}.lnk"
  ${endIf}
!macroend
