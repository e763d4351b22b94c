() => {
  const overlay = document.getElementById('__browseruse_highlight_overlay');
  if (overlay) overlay.remove();
  return true;
};
