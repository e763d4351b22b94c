(elements) => {
  const ID = '__browseruse_highlight_overlay';
  const old = document.getElementById(ID);
  if (old) old.remove();
  const parent = document.body || document.documentElement;
  if (!parent) return false;
  const colourOf = (el) => {
    const type = (el.attrs && el.attrs.type) || '';
    switch (el.tag) {
      case 'button': return '#FF6B6B';
      case 'input': return (type === 'button' || type === 'submit') ? '#FF6B6B' : '#4ECDC4';
      case 'select': return '#45B7D1';
      case 'a': return '#96CEB4';
      case 'textarea': return '#FF8C42';
      default: return '#DDA0DD';
    }
  };
  const overlay = document.createElement('div');
  overlay.id = ID;
  overlay.style.cssText = 'position:fixed;top:0;left:0;width:100%;height:100%;z-index:2147483647;' +
    'pointer-events:none;font:12px Arial, sans-serif;';
  for (const el of elements || []) {
    const r = el.rect;
    if (!r || !(r.width >= 2) || !(r.height >= 2)) continue;
    const colour = colourOf(el);
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;box-sizing:border-box;pointer-events:none;border:2px solid ' + colour + ';' +
      'left:' + r.x + 'px;top:' + r.y + 'px;width:' + r.width + 'px;height:' + r.height + 'px;';
    const label = document.createElement('div');
    label.textContent = String(el.index);
    label.style.cssText = 'position:absolute;left:0;top:0;font-weight:bold;font-size:12px;line-height:14px;' +
      'color:#000;background:' + colour + ';padding:1px 4px;border-radius:2px;';
    box.appendChild(label);
    overlay.appendChild(box);
  }
  parent.appendChild(overlay);
  return true;
}
